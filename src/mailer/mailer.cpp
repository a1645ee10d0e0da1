#include "mailer/mailer.h"

#include <chrono>
#include <exception>

#include "mailer/address.h"
#include "mailer/message.h"
#include "mailer/placeholders.h"
#include "mailer/smtp.h"
#include "mailer/texts.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/sys.h"
#include "util/time.h"

namespace mailer {

namespace {

const std::string* lookup(const moduledb::Config& config, const char* key) {
  const auto it = config.find(key);
  return it == config.end() ? nullptr : &it->second;
}

util::Status joined(const std::vector<util::Error>& errors) {
  if (errors.empty()) return {};
  return std::unexpected(util::JoinErrors(errors));
}

// The mailer's one catch, around each of its entry points. Every step reports failure as a
// value; what still comes as an exception is the process running short of memory or of a
// system resource Asio needs to set up an attempt's event loop, and it fails the call it
// met instead of leaving the library.
template <class Fn>
util::Status guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace

Mailer Mailer::New(const moduledb::Config& config) {
  auto name = util::sys::HostName();
  return New(config, name ? std::move(*name) : std::string("localhost"));
}

Mailer Mailer::New(const moduledb::Config& config, std::string systemHostname, Timeouts timeouts) {
  Mailer m;
  m.timeouts_ = timeouts;
  // A key that is present decides, even with an empty value.
  const std::string* hostname = lookup(config, "hostname");
  m.hostname_ = hostname ? *hostname : std::move(systemHostname);
  const std::string* from = lookup(config, "email_from");
  m.sender_ = from ? *from : "vardell@" + m.hostname_;
  const std::string* to = lookup(config, "email_to");
  m.recipient_ = to ? *to : "root@" + m.hostname_;
  const std::string* servers = lookup(config, "mail_servers");
  if (servers == nullptr) {
    m.mailServers_.emplace_back("localhost:25");
  } else {
    for (std::string_view piece : util::Split(*servers, ',')) {
      m.mailServers_.emplace_back(util::TrimSpace(piece));
    }
  }
  return m;
}

const char* failureMessage(Alert::Kind kind) {
  switch (kind) {
    case Alert::Kind::Disk: return "Failed to send disk event mail message";
    case Alert::Kind::Service: return "Failed to send service event mail message";
    case Alert::Kind::AgentSilent: return "Failed to send agent silence mail message";
    case Alert::Kind::AgentResumed: return "Failed to send agent resumed mail message";
  }
  return "Failed to send mail message";
}

namespace {

// The subject is completed with one placeholder map and the body with another made the same way.
template <class MakeMap>
Alert complete(Alert::Kind kind, const TextPair& texts, MakeMap&& makeMap) {
  return Alert{kind, completeTemplate(texts.subject, makeMap()), completeTemplate(texts.body, makeMap())};
}

}  // namespace

util::Result<Alert> Mailer::serviceAlert(const moduledb::ServiceEvent& e) const {
  TRY(const TextPair texts, serviceEventMessage(e.Name));
  return complete(Alert::Kind::Service, texts, [&] { return genServicePlaceholders(hostname_, e); });
}

util::Result<Alert> Mailer::diskAlert(const moduledb::DiskEvent& e) const {
  TRY(const TextPair texts, diskEventMessage(e));
  return complete(Alert::Kind::Disk, texts, [&] { return genDiskPlaceholders(hostname_, e); });
}

// An alert about the agent matters as much as a service going down, so it goes the same way.
Alert Mailer::agentSilentAlert(std::uint64_t lastReportOrStart) const {
  return complete(Alert::Kind::AgentSilent, agentSilentMessage(),
                  [&] { return genAgentPlaceholders(hostname_, lastReportOrStart); });
}

Alert Mailer::agentResumedAlert(std::uint64_t newReport) const {
  return complete(Alert::Kind::AgentResumed, agentResumedMessage(),
                  [&] { return genAgentPlaceholders(hostname_, newReport); });
}

util::Status Mailer::sendNow(const Alert& alert) const {
  return guarded([&] { return alert.everyServer() ? sendToEveryServer(alert) : sendToFirstAccepting(alert); });
}

util::Status Mailer::SendServiceEvent(moduledb::ServiceEvent e) const {
  return guarded([&]() -> util::Status {
    TRY(const Alert alert, serviceAlert(e));
    return sendNow(alert);
  });
}

util::Status Mailer::SendDiskEvent(moduledb::DiskEvent e) const {
  return guarded([&]() -> util::Status {
    TRY(const Alert alert, diskAlert(e));
    return sendNow(alert);
  });
}

// Every server gets the alert, whatever the others did with it.
util::Status Mailer::sendToEveryServer(const Alert& alert) const {
  std::vector<util::Error> errors;
  for (const std::string& server : mailServers_) {
    if (auto sent = sendMessage(server, alert.subject, alert.body); !sent) errors.push_back(sent.error());
  }
  return joined(errors);
}

// The first server that takes the message ends the round; the failures before it are still
// reported. One that took it and then fumbled QUIT has it all the same.
util::Status Mailer::sendToFirstAccepting(const Alert& alert) const {
  std::vector<util::Error> errors;
  for (const std::string& server : mailServers_) {
    const Attempt sent = sendOnce(server, alert.subject, alert.body);
    if (!sent.status) errors.push_back(sent.status.error());
    if (sent.accepted) break;
  }
  return joined(errors);
}

Attempt Mailer::sendOnce(const std::string& server, const std::string& subject, const std::string& body) const {
  // Each attempt is guarded by itself, so that one that meets an exception leaves the
  // next server its turn.
  Attempt out;
  out.status = guarded([&]() -> util::Status {
    util::log::Info("Sending an event alert", {{"from", sender_}, {"to", recipient_}, {"subject", subject}});
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    Envelope envelope{sender_, recipient_,
                      buildMessage(sender_, recipient_, subject, body, util::ToLocal(now.time_since_epoch().count()))};
    auto address = serverAddress(server);
    if (!address) {
      out.permanent = true;  // the entry will not split any better next time
      return std::unexpected(address.error());
    }
    const Attempt sent = sendMail(address->host, address->port, envelope, timeouts_);
    out.accepted = sent.accepted;
    out.permanent = sent.permanent;
    return sent.status;
  });
  return out;
}

util::Status Mailer::sendMessage(const std::string& server, const std::string& subject, const std::string& body) const {
  return sendOnce(server, subject, body).status;
}

}  // namespace mailer
