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
// durationText()      — a duration in the panel's language, in its two largest units ("2 hours 14
//                       minutes", "1 minute", "45 seconds"), each with its plural form.
// countText()         — a count with its noun in the right plural form: how many times a name
//                       changed state, how many alerts a digest stands for, how many are still wrong.
// completeNumber()    — a plural text with its "<n>" replaced by the number.
// stateText()         — the word for a condition ("down", "over its threshold"...), translated.
// closingText()       — the last line of a mail that ends an incident of the condition: "It was down
//                       for <duration>, since <datetime>.", translated.
// DigestTexts, digestPartTexts() — the digest's headings and the templates of its lines, translated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/conditions.h"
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

enum class Count { Times, Alerts, StillWrong };

std::string durationText(std::uint64_t seconds);
std::string countText(Count what, std::uint64_t n);
std::string completeNumber(std::string_view text, std::uint64_t n);
std::string stateText(moduledb::Condition c);
std::string closingText(moduledb::Condition c);

struct DigestTexts {
  std::string stillWrong;  // the headings of its three parts
  std::string cameAndWent;
  std::string others;
  std::string stillWrongLine;  // "<state> since <datetime>"
  std::string outageLine;      // "<state> from <from> to <to> (<duration>)"
};
DigestTexts digestPartTexts();
TextPair agentResumedMessage();

}  // namespace mailer
