// Alert mail for disk and service events and for a silent agent, sent over SMTP to one recipient
// through the configured mail servers. A Mailer is made once at start-up and then shared
// read-only by every thread; each delivery attempt has its own connection.
//
// Alert                      — one rendered alert: its kind, subject and body.
// Alert::everyServer()       — whether each server gets its own copy (service and agent alerts),
//                              or the servers are tried in order until one accepts (disk alerts).
// failureMessage()           — the ERROR message under which an alert's failed delivery is logged.
// Mailer::New()              — settings from the module configuration (hostname, email_from,
//                              email_to, mail_servers) with their defaults; never fails.
// Mailer::serviceAlert(), diskAlert() — an event's alert in the panel's language, or the
//                              unknown-event error.
// Mailer::agentSilentAlert() — no report has come since the given time (the last report, or the
//                              start when none came).
// Mailer::agentResumedAlert()— the agent reports again since the given time.
// Mailer::sendNow()          — delivers an alert at once by its kind's rule; the failed attempts'
//                              errors come back joined by LF (for a disk alert, those of the
//                              servers tried before the one that accepted).
// Mailer::SendServiceEvent(), SendDiskEvent() — render and sendNow() in one call.
// Mailer::sendOnce()         — one attempt: one message through one server entry; an entry that
//                              can't be split is a permanent failure.
// Mailer::sendMessage()      — sendOnce() as a plain success or error.
// mailServers(), hostname(), sender(), recipient() — the settings in force.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailer/smtp.h"
#include "mailer/timeouts.h"
#include "moduledb/moduledb.h"
#include "moduledb/records.h"
#include "util/error.h"

namespace mailer {

struct TextPair;

struct Alert {
  enum class Kind { Disk = 0, Service = 1, AgentSilent = 2, AgentResumed = 3 };
  Kind kind = Kind::Service;
  std::string subject;
  std::string body;

  bool everyServer() const { return kind != Kind::Disk; }
  bool operator==(const Alert&) const = default;
};

const char* failureMessage(Alert::Kind kind);

class Mailer {
 public:
  // The system host name comes from the kernel ("localhost" when it cannot be read).
  static Mailer New(const moduledb::Config& config);
  // systemHostname stands in for the kernel's name: the hostname key's default.
  static Mailer New(const moduledb::Config& config, std::string systemHostname, Timeouts timeouts = {});

  util::Result<Alert> serviceAlert(const moduledb::ServiceEvent& e) const;
  util::Result<Alert> diskAlert(const moduledb::DiskEvent& e) const;
  Alert agentSilentAlert(std::uint64_t lastReportOrStart) const;
  Alert agentResumedAlert(std::uint64_t newReport) const;

  util::Status sendNow(const Alert& alert) const;
  util::Status SendServiceEvent(moduledb::ServiceEvent e) const;
  util::Status SendDiskEvent(moduledb::DiskEvent e) const;

  Attempt sendOnce(const std::string& server, const std::string& subject, const std::string& body) const;
  util::Status sendMessage(const std::string& server, const std::string& subject, const std::string& body) const;

  const std::vector<std::string>& mailServers() const { return mailServers_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& sender() const { return sender_; }
  const std::string& recipient() const { return recipient_; }

 private:
  Mailer() = default;
  util::Status sendToEveryServer(const Alert& alert) const;
  util::Status sendToFirstAccepting(const Alert& alert) const;

  std::vector<std::string> mailServers_;
  std::string hostname_;
  std::string sender_;
  std::string recipient_;
  Timeouts timeouts_;
};

}  // namespace mailer
