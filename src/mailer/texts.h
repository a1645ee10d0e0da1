// The alert texts: a subject and a body in English per event name, with "<key>"
// placeholders, and the choice of the pair for an event.
//
// TextPair            — subject and body template of one alert.
// serviceEventTexts() — the English pair for a service event name, or the unknown-event error.
// diskEventTexts()    — the English pair for a disk event; the body variant follows which sizes are known.
// serviceEventMessage()— serviceEventTexts() passed through the catalogue, subject first.
// diskEventMessage()  — diskEventTexts() passed through the catalogue, subject first.
// agentSilentTexts()  — the English pair for an agent that has stopped reporting.
// agentResumedTexts() — the English pair for an agent that reports again after that alert.
// agentSilentMessage()/agentResumedMessage() — the same passed through the catalogue.
// flappingTexts(), settledTexts(), digestTexts(), reminderTexts() — the English pairs of the
//                       incident mails: a service or disk that keeps changing state, its settling,
//                       the digest of alerts held past the burst limit, a reminder of an incident
//                       still open; *Message() the same passed through the catalogue.
// unmonitoredTexts(), resolvedTexts() — an incident closed without its recovery: its service or
//                       device no longer monitored, or resolved by hand; *Message() likewise.
#pragma once

#include <string>

#include "records/records.h"
#include "util/error.h"

namespace mailer {

struct TextPair {
  std::string subject;
  std::string body;
  bool operator==(const TextPair&) const = default;
};

util::Result<TextPair> serviceEventTexts(const moduledb::ServiceEventName& name);
util::Result<TextPair> diskEventTexts(const moduledb::DiskEvent& e);
util::Result<TextPair> serviceEventMessage(const moduledb::ServiceEventName& name);
util::Result<TextPair> diskEventMessage(const moduledb::DiskEvent& e);
TextPair agentSilentTexts();
TextPair agentResumedTexts();
TextPair flappingTexts();
TextPair settledTexts();
TextPair digestTexts();
TextPair reminderTexts();
TextPair flappingMessage();
TextPair settledMessage();
TextPair digestMessage();
TextPair reminderMessage();
TextPair unmonitoredTexts();
TextPair resolvedTexts();
TextPair unmonitoredMessage();
TextPair resolvedMessage();
TextPair agentSilentMessage();
TextPair agentResumedMessage();

}  // namespace mailer
