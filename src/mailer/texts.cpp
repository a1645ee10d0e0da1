#include "mailer/texts.h"

#include <iterator>
#include <string_view>

#include "i18n/catalogue.h"

namespace mailer {

namespace {

using moduledb::DiskEvent;
namespace names = moduledb::names;

// The English texts are also the catalogue keys, so they must not change by a byte:
// a changed text silently loses its translations.
constexpr std::string_view kNonworkSubject = "<service_name> on <hostname> is down";
constexpr std::string_view kNonworkBody =
    "The <service_name> service on host <hostname> is down.\r\n"
    "The problem was discovered on <datetime>.";
constexpr std::string_view kTimeoutSubject = "<service_name> on <hostname> has been released from monitoring";
constexpr std::string_view kTimeoutBody =
    "The <service_name> service on host <hostname> has been released from monitoring on <datetime>.";
constexpr std::string_view kRecoverSubject = "<service_name> on <hostname> has been started";
constexpr std::string_view kRecoverBody =
    "The <service_name> service on host <hostname> has been started on <datetime>.";

constexpr std::string_view kMountedSubject = "<device> was remounted on <hostname> and monitoring was started";
constexpr std::string_view kMountedBody =
    "The <device> device was remounted on host <hostname> and monitoring was started on <datetime>.";
constexpr std::string_view kUnmountedSubject = "<device> was unmounted from <hostname>";
constexpr std::string_view kUnmountedBody = "The <device> device was unmounted on host <hostname> on <datetime>.";

// About the agent itself rather than one of its services: it stopped posting reports, or
// posts them again after that alert.
constexpr std::string_view kAgentSilentSubject = "Monitoring on <hostname> has stopped";
constexpr std::string_view kAgentSilentBody =
    "The monitoring agent on host <hostname> has sent no status report since <datetime>.\r\n"
    "Alerts for this host are paused until it reports again.";
constexpr std::string_view kAgentResumedSubject = "Monitoring on <hostname> has resumed";
constexpr std::string_view kAgentResumedBody =
    "The monitoring agent on host <hostname> is reporting again since <datetime>.";

// About an incident rather than one event: a service or disk that keeps changing state
// (flapping) and then settles, alerts held back past the burst limit and sent as one digest,
// and a reminder of an incident still open. <name> is the service's label or the device;
// <last_subject>, <subject> and the lines of <alerts> are subjects of other alerts, already
// in the panel's language.
constexpr std::string_view kFlappingSubject = "<name> on <hostname> is flapping";
constexpr std::string_view kFlappingBody =
    "<name> on host <hostname> changed state <changes> within <window>, the last time on <datetime>.\r\n"
    "Its alerts are held until it has been stable for <window>; one mail then tells its state.";
constexpr std::string_view kSettledSubject = "<name> on <hostname> is stable again";
constexpr std::string_view kSettledBody =
    "<name> on host <hostname> has been stable for <window> since <datetime>; changes held while it was "
    "flapping: <held>.\r\n"
    "Its state now is that of its last alert:\r\n"
    "<last_subject>";
// The digest's subject counts what is still wrong and the alerts it stands for, each a plural
// text below; <sections> are its parts, each a heading and its lines.
constexpr std::string_view kDigestSubject = "<still_wrong>, <alerts> on <hostname>";
constexpr std::string_view kDigestBody =
    "Alerts past the limit of <limit> within <window> on host <hostname> were held back; here they are summed "
    "up.\r\n"
    "<sections>\r\n"
    "<alerts> held back in all, the first on <datetime>.";
constexpr std::string_view kReminderSubject = "Reminder: <subject>";
constexpr std::string_view kReminderBody =
    "Still unresolved on host <hostname> since <datetime>:\r\n"
    "<subject>\r\n"
    "A reminder follows every <interval> until it is resolved.";
// An incident closed without its recovery: the agent no longer watches its service or device,
// or the operator resolved it by hand (trelvikctl resolve).
constexpr std::string_view kUnmonitoredSubject = "<name> on <hostname> is no longer monitored";
constexpr std::string_view kUnmonitoredBody =
    "<name> on host <hostname> is no longer monitored since <datetime>; its open incident is closed and no "
    "reminder follows:\r\n"
    "<subject>";
constexpr std::string_view kResolvedSubject = "Resolved by hand: <subject>";
constexpr std::string_view kResolvedBody =
    "The incident on host <hostname> was resolved by hand on <datetime>; no reminder follows:\r\n"
    "<subject>\r\n"
    "Reason: <reason>";

// The three bodies of a usage alert share their head and tail; only the size lines differ.
struct UsageTexts {
  std::string_view subject;
  std::string_view full;
  std::string_view sizes;
  std::string_view shortBody;
};

constexpr UsageTexts kRateExcess{
    "Disk space usage has reached the threshold on <mount_point> mount point on <hostname>",
    "Disk space usage has reached the specified threshold on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "Capacity: <fs_size> kilobytes\r\n"
    "Used disk space: <used_size> kilobytes\r\n"
    "Maximum number of files: <inodes_num>\r\n"
    "Current number of files: <used_inodes>\r\n"
    "\r\n"
    "The problem was discovered on <datetime>.",
    "Disk space usage has reached the specified threshold on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "Capacity: <fs_size> kilobytes\r\n"
    "Used disk space: <used_size> kilobytes\r\n"
    "\r\n"
    "The problem was discovered on <datetime>.",
    "Disk space usage has reached the specified threshold on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "\r\n"
    "The problem was discovered on <datetime>.",
};

constexpr UsageTexts kBackToNormal{
    "Disk space has been freed up on mount point <mount_point> on <hostname>",
    "Disk space has been successfully freed up on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "Capacity: <fs_size> kilobytes\r\n"
    "Used disk space: <used_size> kilobytes\r\n"
    "Maximum number of files: <inodes_num>\r\n"
    "Current number of files: <used_inodes>\r\n"
    "\r\n"
    "The problem has been resolved on <datetime>.",
    "Disk space has been successfully freed up on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "Capacity: <fs_size> kilobytes\r\n"
    "Used disk space: <used_size> kilobytes\r\n"
    "\r\n"
    "The problem has been resolved on <datetime>.",
    "Disk space has been successfully freed up on host <hostname>:\r\n"
    "Device name: <device>\r\n"
    "Mount point: <mount_point>\r\n"
    "\r\n"
    "The problem has been resolved on <datetime>.",
};

// Inode lines only make sense next to the size lines, so they need all four values.
TextPair usageTexts(const UsageTexts& t, const DiskEvent& e) {
  std::string_view body = t.full;
  if (!e.FsSize || !e.UsedSize) {
    body = t.shortBody;
  } else if (!e.InodesNum || !e.UsedInodes) {
    body = t.sizes;
  }
  return {std::string(t.subject), std::string(body)};
}

util::Error unknownEvent(const std::string& name) { return {"unknown event submitted to mailer: " + name}; }

TextPair translated(TextPair english) {
  TextPair out;
  out.subject = i18n::Translate(english.subject);
  out.body = i18n::Translate(english.body);
  return out;
}

// The plural texts: singular and plural, English, and the keys of their catalogue entries.
struct PluralText {
  std::string_view singular;
  std::string_view plural;
};

std::string pluralText(const PluralText& t, std::uint64_t n) {
  return completeNumber(i18n::TranslatePlural(t.singular, t.plural, n), n);
}

constexpr PluralText kSeconds{"<n> second", "<n> seconds"};
constexpr PluralText kMinutes{"<n> minute", "<n> minutes"};
constexpr PluralText kHours{"<n> hour", "<n> hours"};
constexpr PluralText kDays{"<n> day", "<n> days"};
constexpr std::string_view kTwoUnits = "<larger> <smaller>";

}  // namespace

std::string completeNumber(std::string_view text, std::uint64_t n) {
  std::string out;
  const std::string number = std::to_string(n);
  std::size_t from = 0;
  for (std::size_t at = text.find("<n>"); at != std::string_view::npos; at = text.find("<n>", from)) {
    out.append(text.substr(from, at - from));
    out += number;
    from = at + 3;
  }
  out.append(text.substr(from));
  return out;
}

// In the two largest units from the first that is not zero, down to the second, so that an
// outage of 2 h 14 min 50 s reads "2 hours 14 minutes" and one of 3 h reads "3 hours".
std::string durationText(std::uint64_t seconds) {
  struct Unit {
    std::uint64_t seconds;
    const PluralText* text;
  };
  static constexpr Unit kUnits[] = {{86400, &kDays}, {3600, &kHours}, {60, &kMinutes}, {1, &kSeconds}};
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    const std::uint64_t larger = seconds / kUnits[i].seconds;
    if (larger == 0 && kUnits[i].seconds != 1) continue;
    const std::string first = pluralText(*kUnits[i].text, larger);
    if (i + 1 == std::size(kUnits)) return first;
    const std::uint64_t smaller = seconds % kUnits[i].seconds / kUnits[i + 1].seconds;
    if (smaller == 0) return first;
    std::string both = i18n::Translate(kTwoUnits);
    const std::string second = pluralText(*kUnits[i + 1].text, smaller);
    // The two parts replace their placeholders once each, in the order the translation has them.
    const std::size_t a = both.find("<larger>");
    if (a != std::string::npos) both.replace(a, 8, first);
    const std::size_t b = both.find("<smaller>");
    if (b != std::string::npos) both.replace(b, 9, second);
    return both;
  }
  return pluralText(kSeconds, seconds);
}

std::string countText(Count what, std::uint64_t n) {
  static constexpr PluralText kTimes{"<n> time", "<n> times"};
  static constexpr PluralText kAlerts{"<n> alert", "<n> alerts"};
  static constexpr PluralText kStillWrong{"<n> still wrong", "<n> still wrong"};
  switch (what) {
    case Count::Times: return pluralText(kTimes, n);
    case Count::Alerts: return pluralText(kAlerts, n);
    case Count::StillWrong: return pluralText(kStillWrong, n);
  }
  return std::to_string(n);
}

std::string stateText(moduledb::Condition c) {
  switch (c) {
    case moduledb::Condition::Down: return i18n::Translate("down");
    case moduledb::Condition::Released: return i18n::Translate("released from monitoring");
    case moduledb::Condition::Full: return i18n::Translate("over its threshold");
    case moduledb::Condition::Unmounted: return i18n::Translate("unmounted");
    case moduledb::Condition::Silent: return i18n::Translate("silent");
  }
  return i18n::Translate("down");
}

std::string closingText(moduledb::Condition c) {
  switch (c) {
    case moduledb::Condition::Down: return i18n::Translate("It was down for <duration>, since <datetime>.");
    case moduledb::Condition::Released:
      return i18n::Translate("It was released from monitoring for <duration>, since <datetime>.");
    case moduledb::Condition::Full:
      return i18n::Translate("It was over its threshold for <duration>, since <datetime>.");
    case moduledb::Condition::Unmounted: return i18n::Translate("It was unmounted for <duration>, since <datetime>.");
    case moduledb::Condition::Silent: return i18n::Translate("It was silent for <duration>, since <datetime>.");
  }
  return i18n::Translate("It was down for <duration>, since <datetime>.");
}

DigestTexts digestPartTexts() {
  return {i18n::Translate("Still wrong now:"), i18n::Translate("Came and went within the window:"),
          i18n::Translate("Other alerts held back:"), i18n::Translate("<state> since <datetime>"),
          i18n::Translate("<state> from <from> to <to> (<duration>)")};
}

util::Result<TextPair> serviceEventTexts(const moduledb::ServiceEventName& name) {
  if (name == names::kNonwork) return TextPair{std::string(kNonworkSubject), std::string(kNonworkBody)};
  if (name == names::kTimeout) return TextPair{std::string(kTimeoutSubject), std::string(kTimeoutBody)};
  if (name == names::kRecoverWork) return TextPair{std::string(kRecoverSubject), std::string(kRecoverBody)};
  return std::unexpected(unknownEvent(name.value));
}

util::Result<TextPair> diskEventTexts(const DiskEvent& e) {
  if (e.Name == names::kMounted) return TextPair{std::string(kMountedSubject), std::string(kMountedBody)};
  if (e.Name == names::kUnmounted) return TextPair{std::string(kUnmountedSubject), std::string(kUnmountedBody)};
  if (e.Name == names::kRateExcess) return usageTexts(kRateExcess, e);
  if (e.Name == names::kBackToNormal) return usageTexts(kBackToNormal, e);
  return std::unexpected(unknownEvent(e.Name.value));
}

util::Result<TextPair> serviceEventMessage(const moduledb::ServiceEventName& name) {
  TRY(TextPair english, serviceEventTexts(name));
  return translated(std::move(english));
}

util::Result<TextPair> diskEventMessage(const DiskEvent& e) {
  TRY(TextPair english, diskEventTexts(e));
  return translated(std::move(english));
}

TextPair agentSilentTexts() { return {std::string(kAgentSilentSubject), std::string(kAgentSilentBody)}; }

TextPair agentResumedTexts() { return {std::string(kAgentResumedSubject), std::string(kAgentResumedBody)}; }

TextPair flappingTexts() { return {std::string(kFlappingSubject), std::string(kFlappingBody)}; }
TextPair settledTexts() { return {std::string(kSettledSubject), std::string(kSettledBody)}; }
TextPair digestTexts() { return {std::string(kDigestSubject), std::string(kDigestBody)}; }
TextPair reminderTexts() { return {std::string(kReminderSubject), std::string(kReminderBody)}; }
TextPair flappingMessage() { return translated(flappingTexts()); }
TextPair settledMessage() { return translated(settledTexts()); }
TextPair digestMessage() { return translated(digestTexts()); }
TextPair reminderMessage() { return translated(reminderTexts()); }
TextPair unmonitoredTexts() { return {std::string(kUnmonitoredSubject), std::string(kUnmonitoredBody)}; }
TextPair resolvedTexts() { return {std::string(kResolvedSubject), std::string(kResolvedBody)}; }
TextPair unmonitoredMessage() { return translated(unmonitoredTexts()); }
TextPair resolvedMessage() { return translated(resolvedTexts()); }

TextPair agentSilentMessage() { return translated(agentSilentTexts()); }

TextPair agentResumedMessage() { return translated(agentResumedTexts()); }

}  // namespace mailer
