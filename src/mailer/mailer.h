// Alert mail for disk and service events and for a silent agent: what an alert says, the
// message it travels in, and one SMTP session with one server entry. Where each alert goes
// and when is the courier's business (mailer/courier.h); the mailer only renders and delivers.
// A Mailer is made once at start-up and then shared read-only by every thread.
//
// Alert                      — one alert: its kind, subject and body.
// Alert::everyServer()       — whether each server gets its own copy (service and agent alerts),
//                              or one server that takes it is enough (disk alerts).
// failureMessage()           — the ERROR message under which an alert's failed delivery is logged.
// TlsPolicy                  — when a session encrypts and when it verifies the server's
//                              certificate (the mail_tls setting): Auto, STARTTLS whenever it
//                              is offered, the certificate verified except on a loopback entry;
//                              Verify, every entry verified; Required, STARTTLS must be offered
//                              and verified; Off, plain text.
// tlsPolicyName()            — the setting's word for a policy.
// MailSettings               — the server entries, the host name the texts name, the sender,
//                              the recipient and the TLS policy, as the module's settings give
//                              them (control/settings.h).
// Mailer::New()              — a mailer for those settings; never fails.
// Mailer::serviceAlert(), diskAlert() — an event's alert in the panel's language, or the
//                              unknown-event error.
// Mailer::agentSilentAlert() — no report has come since the given time (the last report, or the
//                              start when none came).
// Mailer::agentResumedAlert()— the agent reports again since the given time.
// Mailer::flappingAlert(), settledAlert(), digestAlert(), reminderAlert() — the mails about
//                              incidents (Kind::Incident, to every server): a name that keeps
//                              changing state, its settling, the digest of alerts held past the
//                              burst limit, a reminder of an incident still open.
// Mailer::unmonitoredAlert(), resolvedAlert() — an incident (its opening subject) closed
//                              without its recovery: no longer monitored, or resolved by hand.
// Mailer::closingLine()      — the line that ends the mail closing an incident: how long it
//                              lasted and since when.
// HeldAlert                  — one alert the digest lists: its time and subject.
// Digest                     — what a digest tells: the names still wrong, the outages that came
//                              and went within its window, the held alerts neither part tells,
//                              and how many it stands for.
// Thread                     — what an alert's header says besides its subject: its place in
//                              the incident's thread, the service, the state, the incident.
// Mailer::compose()          — the whole message of an alert queued at the given time: the
//                              bytes every attempt sends (deliver() turns them into their
//                              7-bit form for a server that takes no 8-bit data); the thread's
//                              Message-ID when it has one.
// Mailer::newMessageId()     — a Message-ID for a mail that opens a thread, made before it is
//                              composed so that the incident can keep it.
// Mailer::noteAttempt()      — the INFO line that every attempt begins with.
// Mailer::openSession()      — an SMTP session with one server entry; an entry that can't be
//                              split is a permanent failure. `cancelled` cuts it off (see
//                              mailer/transport.h).
// Mailer::deliver()          — one composed message over an open session; in its 7-bit form
//                              (mailer/message.h) when the server did not offer 8BITMIME.
// Mailer::sendOnce()         — one attempt: one message through one server entry, in a session
//                              of its own.
// Mailer::sendMessage()      — composes a message now and sends it once, as a plain success or error.
// mailServers(), hostname(), sender(), recipient() — the settings in force.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/smtp.h"
#include "mailer/timeouts.h"
#include "records/conditions.h"
#include "records/records.h"
#include "util/error.h"

namespace mailer {

struct TextPair;

// What an alert's header tells people and filters besides its subject: the thread it belongs
// to (its own Message-ID when it opens one, the Message-ID it answers when it follows one), the
// service or device, one word for the state, and the incident's stable id. Empty: not said.
struct Thread {
  std::string messageId;  // "<...>": this mail's; empty: a new one when composed
  std::string inReplyTo;  // "<...>": the first mail of the incident it follows
  std::string service;
  std::string state;
  std::string incident;
  bool operator==(const Thread&) const = default;
};

struct Alert {
  enum class Kind { Disk = 0, Service = 1, AgentSilent = 2, AgentResumed = 3, Incident = 4 };
  Kind kind = Kind::Service;
  std::string subject;
  std::string body;
  Thread thread{};

  bool everyServer() const { return kind != Kind::Disk; }
  bool operator==(const Alert&) const = default;
};

const char* failureMessage(Alert::Kind kind);

struct HeldAlert {
  std::uint64_t at = 0;
  std::string subject;
};

struct Digest {
  struct StillWrong {
    std::string name;
    moduledb::Condition condition = moduledb::Condition::Down;
    std::uint64_t since = 0;
  };
  struct Outage {
    std::string name;
    moduledb::Condition condition = moduledb::Condition::Down;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
  };
  std::vector<StillWrong> stillWrong;  // in the order given (oldest first)
  std::vector<Outage> cameAndWent;     // one line per name, in the order each name first comes
  std::vector<HeldAlert> others;
  std::size_t alerts = 0;   // the held alerts it stands for
  std::uint64_t first = 0;  // when the first of them was held
};

enum class TlsPolicy { Auto, Verify, Required, Off };

const char* tlsPolicyName(TlsPolicy policy);

struct MailSettings {
  std::vector<std::string> servers{"localhost:25"};
  std::string hostname;
  std::string sender;
  std::string recipient;
  TlsPolicy tls = TlsPolicy::Auto;
};

class Mailer {
 public:
  static Mailer New(MailSettings settings, Timeouts timeouts = {});

  util::Result<Alert> serviceAlert(const moduledb::ServiceEvent& e) const;
  util::Result<Alert> diskAlert(const moduledb::DiskEvent& e) const;
  Alert agentSilentAlert(std::uint64_t lastReportOrStart) const;
  Alert agentResumedAlert(std::uint64_t newReport) const;
  Alert flappingAlert(std::string_view name, unsigned changes, std::uint64_t windowSeconds,
                      std::uint64_t lastChange) const;
  Alert settledAlert(std::string_view name, std::uint64_t windowSeconds, std::uint64_t lastChange, unsigned held,
                     std::string_view lastSubject) const;
  Alert digestAlert(const Digest& digest, unsigned limit, std::uint64_t windowSeconds) const;
  Alert reminderAlert(std::string_view subject, std::uint64_t since, std::uint64_t intervalSeconds) const;
  std::string closingLine(moduledb::Condition condition, std::uint64_t since, std::uint64_t until) const;
  Alert unmonitoredAlert(std::string_view name, std::string_view subject, std::uint64_t at) const;
  Alert resolvedAlert(std::string_view subject, std::string_view reason, std::uint64_t at) const;

  std::string compose(const Alert& alert, std::int64_t queuedSeconds) const;
  void noteAttempt(std::string_view subject) const;
  std::unique_ptr<Session> openSession(const std::string& server, const std::atomic<bool>* cancelled,
                                       Attempt& failed) const;
  Attempt deliver(Session& session, std::string_view message) const;

  Attempt sendOnce(const std::string& server, std::string_view subject, std::string_view message) const;
  util::Status sendMessage(const std::string& server, const std::string& subject, const std::string& body) const;

  const std::vector<std::string>& mailServers() const { return mailServers_; }
  const std::string& hostname() const { return hostname_; }
  std::string newMessageId(std::uint64_t at) const;
  const std::string& sender() const { return sender_; }
  const std::string& recipient() const { return recipient_; }
  const Timeouts& timeouts() const { return timeouts_; }
  TlsPolicy tls() const { return tls_; }

 private:
  Mailer() = default;

  std::vector<std::string> mailServers_;
  std::string hostname_;
  std::string sender_;
  std::string recipient_;
  TlsPolicy tls_ = TlsPolicy::Auto;
  Timeouts timeouts_;
};

}  // namespace mailer
