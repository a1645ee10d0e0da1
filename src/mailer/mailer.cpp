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
util::Status Guarded(Fn&& fn) {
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

util::Status Mailer::SendServiceEvent(moduledb::ServiceEvent e) const {
  return Guarded([&] { return sendService(e); });
}

util::Status Mailer::SendDiskEvent(moduledb::DiskEvent e) const {
  return Guarded([&] { return sendDisk(e); });
}

util::Status Mailer::SendAgentSilent(std::uint64_t lastReportOrStart) const {
  return Guarded([&] { return sendAgent(agentSilentMessage(), lastReportOrStart); });
}

util::Status Mailer::SendAgentResumed(std::uint64_t newReport) const {
  return Guarded([&] { return sendAgent(agentResumedMessage(), newReport); });
}

util::Status Mailer::sendService(const moduledb::ServiceEvent& e) const {
  TRY(const TextPair texts, serviceEventMessage(e.Name));
  const std::string subject = completeTemplate(texts.subject, genServicePlaceholders(hostname_, e));
  const std::string body = completeTemplate(texts.body, genServicePlaceholders(hostname_, e));
  return sendToEveryServer(subject, body);
}

// An alert about the agent matters as much as a service going down, so it goes the same way.
util::Status Mailer::sendAgent(const TextPair& texts, std::uint64_t time) const {
  const std::string subject = completeTemplate(texts.subject, genAgentPlaceholders(hostname_, time));
  const std::string body = completeTemplate(texts.body, genAgentPlaceholders(hostname_, time));
  return sendToEveryServer(subject, body);
}

// Every server gets the alert, whatever the others did with it.
util::Status Mailer::sendToEveryServer(const std::string& subject, const std::string& body) const {
  std::vector<util::Error> errors;
  for (const std::string& server : mailServers_) {
    if (auto sent = sendMessage(server, subject, body); !sent) errors.push_back(sent.error());
  }
  return joined(errors);
}

util::Status Mailer::sendDisk(const moduledb::DiskEvent& e) const {
  TRY(const TextPair texts, diskEventMessage(e));
  const std::string subject = completeTemplate(texts.subject, genDiskPlaceholders(hostname_, e));
  const std::string body = completeTemplate(texts.body, genDiskPlaceholders(hostname_, e));

  // The first server that accepts ends the round; the failures before it are still reported.
  std::vector<util::Error> errors;
  for (const std::string& server : mailServers_) {
    auto sent = sendMessage(server, subject, body);
    if (sent) break;
    errors.push_back(sent.error());
  }
  return joined(errors);
}

util::Status Mailer::sendMessage(const std::string& server, const std::string& subject, const std::string& body) const {
  // Each attempt is guarded by itself, so that one that meets an exception leaves the
  // next server its turn.
  return Guarded([&]() -> util::Status {
    util::log::Info("Sending an event alert", {{"from", sender_}, {"to", recipient_}, {"subject", subject}});
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    Envelope envelope{sender_, recipient_,
                      buildMessage(sender_, recipient_, subject, body, util::ToLocal(now.time_since_epoch().count()))};
    TRY(const HostPort address, serverAddress(server));
    return sendMail(address.host, address.port, envelope, timeouts_);
  });
}

}  // namespace mailer
