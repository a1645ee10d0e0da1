#include "mailer/mailer.h"

#include <algorithm>
#include <exception>

#include "mailer/address.h"
#include "mailer/message.h"
#include "mailer/placeholders.h"
#include "mailer/smtp.h"
#include "mailer/texts.h"
#include "util/log.h"
#include "util/time.h"

namespace mailer {

namespace {

// The mailer's catch around QUIT. Every step reports failure as a value; what still comes as
// an exception is the process running short of memory, and it fails the call it met instead
// of leaving the library.
template <class Fn>
util::Status guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return util::Fail(e.what());
  }
}

}  // namespace

Mailer Mailer::New(MailSettings settings, Timeouts timeouts) {
  Mailer m;
  m.timeouts_ = timeouts;
  m.tls_ = settings.tls;
  m.mailServers_ = std::move(settings.servers);
  m.hostname_ = std::move(settings.hostname);
  m.sender_ = std::move(settings.sender);
  m.recipient_ = std::move(settings.recipient);
  return m;
}

const char* failureMessage(Alert::Kind kind) {
  switch (kind) {
    case Alert::Kind::Disk: return "Failed to send disk event mail message";
    case Alert::Kind::Service: return "Failed to send service event mail message";
    case Alert::Kind::AgentSilent: return "Failed to send agent silence mail message";
    case Alert::Kind::AgentResumed: return "Failed to send agent resumed mail message";
    case Alert::Kind::Incident: return "Failed to send incident mail message";
  }
  return "Failed to send mail message";
}

const char* tlsPolicyName(TlsPolicy policy) {
  switch (policy) {
    case TlsPolicy::Auto: return "auto";
    case TlsPolicy::Verify: return "verify";
    case TlsPolicy::Required: return "required";
    case TlsPolicy::Off: return "off";
  }
  return "auto";
}

namespace {

// What a session with this host does about TLS. A loopback entry's traffic never leaves the
// machine, and the MTA a distribution packages there offers STARTTLS with a self-signed
// certificate for the host's own name: verifying it would protect nothing and stop every
// alert, so under auto such a session is encrypted and not verified. Any other entry is
// verified unless TLS is off altogether.
TlsUse tlsFor(TlsPolicy policy, const std::string& host) {
  TlsUse use;
  const bool loopback = isLoopbackHost(host);
  const std::string name = tlsPolicyName(policy);
  switch (policy) {
    case TlsPolicy::Off:
      use.use = false;
      use.verify = false;
      return use;
    case TlsPolicy::Auto: use.verify = !loopback; break;
    case TlsPolicy::Required: use.required = true; break;
    case TlsPolicy::Verify: break;
  }
  use.hint = loopback ? "verified because mail_tls=" + name + "; mail_tls=auto does not verify a loopback entry"
                      : "verified because mail_tls=" + name + "; only mail_tls=off would skip it, in plain text";
  return use;
}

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

namespace {

PlaceholderMap incidentPlaceholders(std::string_view hostname, std::uint64_t time,
                                    std::initializer_list<std::pair<const char*, std::string>> more) {
  PlaceholderMap m = genAgentPlaceholders(hostname, time);
  for (const auto& [k, v] : more) m[k] = v;
  return m;
}

}  // namespace

Alert Mailer::flappingAlert(std::string_view name, unsigned changes, std::uint64_t windowSeconds,
                            std::uint64_t lastChange) const {
  return complete(Alert::Kind::Incident, flappingMessage(), [&] {
    return incidentPlaceholders(hostname_, lastChange,
                                {{"name", std::string(name)},
                                 {"changes", countText(Count::Times, changes)},
                                 {"window", durationText(windowSeconds)}});
  });
}

Alert Mailer::settledAlert(std::string_view name, std::uint64_t windowSeconds, std::uint64_t lastChange, unsigned held,
                           std::string_view lastSubject) const {
  return complete(Alert::Kind::Incident, settledMessage(), [&] {
    return incidentPlaceholders(hostname_, lastChange,
                                {{"name", std::string(name)},
                                 {"window", durationText(windowSeconds)},
                                 {"held", std::to_string(held)},
                                 {"last_subject", std::string(lastSubject)}});
  });
}

namespace {

// A time of the digest's lines, to the second: the clock alone on the day the digest is about,
// with its date before it on any other.
std::string digestTime(std::uint64_t t, std::uint64_t day) {
  const util::LocalTime local = util::ToLocal(static_cast<std::int64_t>(t));
  const util::LocalTime reference = util::ToLocal(static_cast<std::int64_t>(day));
  if (formatDate(local) == formatDate(reference)) return formatTime(local);
  return formatDate(local) + " " + formatTime(local);
}

// The digest's parts after its first line: each a blank line, its heading and its lines; a part
// with nothing to tell is left out.
std::string digestSections(const Digest& d) {
  const DigestTexts texts = digestPartTexts();
  std::string out;
  const auto part = [&out](const std::string& heading, const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out += "\r\n" + heading;
    for (const std::string& line : lines) out += "\r\n" + line;
    out += "\r\n";
  };
  std::vector<std::string> lines;
  for (const Digest::StillWrong& w : d.stillWrong) {
    lines.push_back(w.name + ": " +
                    completeTemplate(texts.stillWrongLine,
                                     {{"state", stateText(w.condition)}, {"datetime", DateTimeText(w.since)}}));
  }
  part(texts.stillWrong, lines);
  // One line per name, its outages in the order they came.
  lines.clear();
  std::vector<std::string> names;
  for (const Digest::Outage& o : d.cameAndWent) {
    if (std::find(names.begin(), names.end(), o.name) == names.end()) names.push_back(o.name);
  }
  for (const std::string& name : names) {
    std::string line = name + ": ";
    bool more = false;
    for (const Digest::Outage& o : d.cameAndWent) {
      if (o.name != name) continue;
      if (more) line += "; ";
      more = true;
      line += completeTemplate(texts.outageLine, {{"state", stateText(o.condition)},
                                                  {"from", digestTime(o.from, d.first)},
                                                  {"to", digestTime(o.to, d.first)},
                                                  {"duration", durationText(o.to > o.from ? o.to - o.from : 0)}});
    }
    lines.push_back(std::move(line));
  }
  part(texts.cameAndWent, lines);
  lines.clear();
  for (const HeldAlert& h : d.others) lines.push_back(DateTimeText(h.at) + "  " + h.subject);
  part(texts.others, lines);
  return out;
}

}  // namespace

Alert Mailer::digestAlert(const Digest& digest, unsigned limit, std::uint64_t windowSeconds) const {
  const std::uint64_t first = digest.first != 0 ? digest.first : util::NowSeconds();
  return complete(Alert::Kind::Incident, digestMessage(), [&] {
    return incidentPlaceholders(hostname_, first,
                                {{"still_wrong", countText(Count::StillWrong, digest.stillWrong.size())},
                                 {"alerts", countText(Count::Alerts, digest.alerts)},
                                 {"limit", std::to_string(limit)},
                                 {"window", durationText(windowSeconds)},
                                 {"sections", digestSections(digest)}});
  });
}

Alert Mailer::reminderAlert(std::string_view subject, std::uint64_t since, std::uint64_t intervalSeconds) const {
  return complete(Alert::Kind::Incident, reminderMessage(), [&] {
    return incidentPlaceholders(hostname_, since,
                                {{"subject", std::string(subject)}, {"interval", durationText(intervalSeconds)}});
  });
}

std::string Mailer::closingLine(moduledb::Condition condition, std::uint64_t since, std::uint64_t until) const {
  return completeTemplate(closingText(condition), {{"duration", durationText(until > since ? until - since : 0)},
                                                   {"datetime", DateTimeText(since)}});
}

Alert Mailer::unmonitoredAlert(std::string_view name, std::string_view subject, std::uint64_t at) const {
  return complete(Alert::Kind::Incident, unmonitoredMessage(), [&] {
    return incidentPlaceholders(hostname_, at, {{"name", std::string(name)}, {"subject", std::string(subject)}});
  });
}

Alert Mailer::resolvedAlert(std::string_view subject, std::string_view reason, std::uint64_t at) const {
  return complete(Alert::Kind::Incident, resolvedMessage(), [&] {
    return incidentPlaceholders(
        hostname_, at, {{"subject", std::string(subject)}, {"reason", reason.empty() ? "-" : std::string(reason)}});
  });
}

std::string Mailer::compose(const Alert& alert, std::int64_t queuedSeconds) const {
  const std::string id =
      alert.thread.messageId.empty() ? mailer::newMessageId(queuedSeconds, hostname_) : alert.thread.messageId;
  const Thread& t = alert.thread;
  return buildMessage(MessageHeader{sender_, recipient_, alert.subject, util::ToLocal(queuedSeconds), id, t.inReplyTo,
                                    hostname_, t.service, t.state, t.incident},
                      alert.body);
}

std::string Mailer::newMessageId(std::uint64_t at) const {
  return mailer::newMessageId(static_cast<std::int64_t>(at), hostname_);
}

void Mailer::noteAttempt(std::string_view subject) const {
  util::log::Info("Sending an event alert", {{"from", sender_}, {"to", recipient_}, {"subject", std::string(subject)}});
}

std::unique_ptr<Session> Mailer::openSession(const std::string& server, const std::atomic<bool>* cancelled,
                                             Attempt& failed) const {
  try {
    auto address = serverAddress(server);
    if (!address) {
      failed.status = std::unexpected(address.error());
      failed.permanent = true;  // the entry will not split any better next time
      return nullptr;
    }
    // An address that can't be sent never costs a connection.
    for (const std::string* line : {&sender_, &recipient_}) {
      if (auto ok = validateLine(*line); !ok) {
        failed.status = std::unexpected(ok.error());
        failed.permanent = true;
        return nullptr;
      }
    }
    return Session::open(address->host, address->port, timeouts_, cancelled, failed, tlsFor(tls_, address->host));
  } catch (const std::exception& e) {
    // The mailer's catch for opening a session: Asio may throw when the process runs short
    // of memory or of a resource it needs to set up the connection's event loop.
    failed.status = util::Fail(e.what());
    return nullptr;
  }
}

Attempt Mailer::deliver(Session& session, std::string_view message) const {
  try {
    if (session.eightBitMime()) return session.send(Envelope{sender_, recipient_, message});
    // A relay that takes only 7-bit data gets the composed message in its 7-bit form, made
    // here because only the open session tells; every header line but the transfer encoding
    // stays, so each copy still carries the one Date and Message-ID.
    const std::string sevenBit = sevenBitForm(message);
    return session.send(Envelope{sender_, recipient_, sevenBit});
  } catch (const std::exception& e) {
    // The same, for one message on an open session.
    return Attempt{util::Fail(e.what()), false, false, {}};
  }
}

Attempt Mailer::sendOnce(const std::string& server, std::string_view subject, std::string_view message) const {
  noteAttempt(subject);
  Attempt failed;
  const std::unique_ptr<Session> session = openSession(server, nullptr, failed);
  if (!session) return failed;
  Attempt sent = deliver(*session, message);
  if (!session->usable()) return sent;
  const util::Status quit = guarded([&] { return session->quit(); });
  // The server may have the message by now; one that does not close the session properly
  // fails the attempt all the same (and the caller hears that the message was taken).
  if (sent.status && !quit) sent.status = quit;
  return sent;
}

util::Status Mailer::sendMessage(const std::string& server, const std::string& subject, const std::string& body) const {
  const auto now = static_cast<std::int64_t>(util::NowSeconds());
  return sendOnce(server, subject, compose(Alert{Alert::Kind::Service, subject, body}, now)).status;
}

}  // namespace mailer
