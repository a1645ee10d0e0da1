// Alert mail for disk and service events and for a silent agent, sent over SMTP to one recipient through the
// configured mail servers. A Mailer is made once at start-up and then shared read-only by
// every request thread; each delivery attempt has its own connection.
//
// Mailer::New()              — settings from the module configuration (hostname, email_from,
//                              email_to, mail_servers) with their defaults; never fails.
// Mailer::SendServiceEvent() — delivers the alert through every server; the failed attempts'
//                              errors come back joined by LF.
// Mailer::SendDiskEvent()    — delivers the alert through the servers in order until one accepts;
//                              the errors of the servers tried before still come back.
// Mailer::SendAgentSilent()  — tells that no report has come since the given time (the last
//                              report, or the start when none came); through every server,
//                              like a service alert.
// Mailer::SendAgentResumed() — tells that the agent reports again since the given time; through
//                              every server.
// Mailer::sendMessage()      — one attempt: one message through one server entry.
// mailServers(), hostname(), sender(), recipient() — the settings in force.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mailer/timeouts.h"
#include "moduledb/moduledb.h"
#include "moduledb/records.h"
#include "util/error.h"

namespace mailer {

struct TextPair;

class Mailer {
 public:
  // The system host name comes from the kernel ("localhost" when it cannot be read).
  static Mailer New(const moduledb::Config& config);
  // systemHostname stands in for the kernel's name: the hostname key's default.
  static Mailer New(const moduledb::Config& config, std::string systemHostname, Timeouts timeouts = {});

  util::Status SendServiceEvent(moduledb::ServiceEvent e) const;
  util::Status SendDiskEvent(moduledb::DiskEvent e) const;
  util::Status SendAgentSilent(std::uint64_t lastReportOrStart) const;
  util::Status SendAgentResumed(std::uint64_t newReport) const;
  util::Status sendMessage(const std::string& server, const std::string& subject, const std::string& body) const;

  const std::vector<std::string>& mailServers() const { return mailServers_; }
  const std::string& hostname() const { return hostname_; }
  const std::string& sender() const { return sender_; }
  const std::string& recipient() const { return recipient_; }

 private:
  Mailer() = default;
  util::Status sendService(const moduledb::ServiceEvent& e) const;
  util::Status sendDisk(const moduledb::DiskEvent& e) const;
  util::Status sendAgent(const TextPair& texts, std::uint64_t time) const;
  util::Status sendToEveryServer(const std::string& subject, const std::string& body) const;

  std::vector<std::string> mailServers_;
  std::string hostname_;
  std::string sender_;
  std::string recipient_;
  Timeouts timeouts_;
};

}  // namespace mailer
