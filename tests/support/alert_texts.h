// The English alert texts, written out once for every test that compares against them: the
// mailer's texts and the keys of every catalogue. Bodies break lines with CR LF.
//
// k...Texts     — subject and body of one alert.
// kRateExcess…, kBackToNormal… — one subject and three bodies each: with sizes and file
//                 counts, with sizes only, and with neither.
// kFlapping…, kSettled…, kDigest…, kReminderTexts — the incident mails: a service or disk that
//                 keeps changing state, its settling, the digest of held alerts, a reminder.
// AlertTexts()  — every catalogue key, subjects and bodies and the pieces of the incident mails,
//                 each once.
// PluralTexts() — the plural texts, singular and plural.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Both members point at string literals, so a pair can be copied freely and owns nothing. Names in
// angle brackets are placeholders and stay unfilled here; a test that wants a finished mail has to
// put the values in first.
struct AlertPair {
  const char* subject;
  const char* body;
};

// The placeholders are part of the compared text: renaming <service_name> or <datetime> changes
// the catalogue key as much as changing a word does.
inline constexpr AlertPair kNonworkTexts{
    "<service_name> on <hostname> is down",
    "The <service_name> service on host <hostname> is down.\r\nThe problem was discovered on <datetime>."};
inline constexpr AlertPair kTimeoutTexts{
    "<service_name> on <hostname> has been released from monitoring",
    "The <service_name> service on host <hostname> has been released from monitoring on <datetime>."};
inline constexpr AlertPair kRecoverWorkTexts{
    "<service_name> on <hostname> has been started",
    "The <service_name> service on host <hostname> has been started on <datetime>."};
// The device alerts name <device> where the service alerts name <service_name>; the two are not
// interchangeable.
inline constexpr AlertPair kMountedTexts{
    "<device> was remounted on <hostname> and monitoring was started",
    "The <device> device was remounted on host <hostname> and monitoring was started on <datetime>."};
inline constexpr AlertPair kUnmountedTexts{"<device> was unmounted from <hostname>",
                                           "The <device> device was unmounted on host <hostname> on <datetime>."};

// One subject serves the three bodies below, so it names only the mount point and the host, which
// every one of those bodies can also fill.
inline constexpr const char* kRateExcessSubject =
    "Disk space usage has reached the threshold on <mount_point> mount point on <hostname>";
// The fullest body: sizes in kilobytes, then the maximum and current number of files. An empty
// line, written as two CR LF in a row, sets off the closing sentence in all three forms.
inline constexpr const char* kRateExcessBodyFull =
    "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n"
    "Maximum number of files: <inodes_num>\r\nCurrent number of files: <used_inodes>\r\n\r\n"
    "The problem was discovered on <datetime>.";
// The full body without its two file count lines; everything else, the empty line included, is the
// same and has to be kept in step.
inline constexpr const char* kRateExcessBodySizes =
    "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n\r\n"
    "The problem was discovered on <datetime>.";
// Also without capacity and used space, so it needs no figures at all: the mount point is followed
// directly by the empty line.
inline constexpr const char* kRateExcessBodyShort =
    "Disk space usage has reached the specified threshold on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\n\r\nThe problem was discovered on <datetime>.";

// Mirrors the threshold texts above: one subject, and the same three steps of detail in the
// bodies, with a closing sentence that gives the time of the recovery instead of the discovery.
inline constexpr const char* kBackToNormalSubject =
    "Disk space has been freed up on mount point <mount_point> on <hostname>";
inline constexpr const char* kBackToNormalBodyFull =
    "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n"
    "Maximum number of files: <inodes_num>\r\nCurrent number of files: <used_inodes>\r\n\r\n"
    "The problem has been resolved on <datetime>.";
inline constexpr const char* kBackToNormalBodySizes =
    "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\nCapacity: <fs_size> kilobytes\r\nUsed disk space: <used_size> kilobytes\r\n\r\n"
    "The problem has been resolved on <datetime>.";
// Like the short threshold body, it keeps the device and mount point and drops each line that
// needs a number.
inline constexpr const char* kBackToNormalBodyShort =
    "Disk space has been successfully freed up on host <hostname>:\r\nDevice name: <device>\r\n"
    "Mount point: <mount_point>\r\n\r\nThe problem has been resolved on <datetime>.";

// Here <datetime> is the time of the last report, not the time the silence was noticed; in the
// resumed text below it is when reports began again.
inline constexpr AlertPair kAgentSilentTexts{
    "Monitoring on <hostname> has stopped",
    "The monitoring agent on host <hostname> has sent no status report since <datetime>.\r\n"
    "Alerts for this host are paused until it reports again."};
inline constexpr AlertPair kAgentResumedTexts{
    "Monitoring on <hostname> has resumed",
    "The monitoring agent on host <hostname> is reporting again since <datetime>."};

// <changes> stands without a unit, so its value must bring one, as in "changed state 5 times
// within 10 minutes". <window> occurs twice in the body, so filling only its first occurrence
// leaves a placeholder in the mail.
inline constexpr AlertPair kFlappingTexts{
    "<name> on <hostname> is flapping",
    "<name> on host <hostname> changed state <changes> within <window>, the last time on <datetime>.\r\n"
    "Its alerts are held until it has been stable for <window>; one mail then tells its state."};
// <held> comes after a colon and <last_subject> takes a line of its own, where the subject of an
// earlier alert is repeated as the present state.
inline constexpr AlertPair kSettledTexts{
    "<name> on <hostname> is stable again",
    "<name> on host <hostname> has been stable for <window> since <datetime>; changes held while it was "
    "flapping: <held>.\r\nIts state now is that of its last alert:\r\n<last_subject>"};
// The subject is built from counted pieces: with 2 conditions and 5 alerts it reads "2 still
// wrong, 5 alerts on" and the host name. <alerts> is used again in the last line of the body, and
// <sections> takes the summary as one block.
inline constexpr AlertPair kDigestTexts{
    "<still_wrong>, <alerts> on <hostname>",
    "Alerts past the limit of <limit> within <window> on host <hostname> were held back; here they are summed "
    "up.\r\n<sections>\r\n<alerts> held back in all, the first on <datetime>."};
// <subject> is a whole alert subject, already filled in, and it appears in both the subject and
// the body of the reminder.
inline constexpr AlertPair kReminderTexts{"Reminder: <subject>",
                                          "Still unresolved on host <hostname> since <datetime>:\r\n<subject>\r\n"
                                          "A reminder follows every <interval> until it is resolved."};
// This text and the next one both end an incident without a recovery, which is why each says that
// no reminder follows.
inline constexpr AlertPair kUnmonitoredTexts{
    "<name> on <hostname> is no longer monitored",
    "<name> on host <hostname> is no longer monitored since <datetime>; its open incident is closed and no "
    "reminder follows:\r\n<subject>"};
// The only pair with a <reason>, which stands last on its own line.
inline constexpr AlertPair kResolvedTexts{
    "Resolved by hand: <subject>",
    "The incident on host <hostname> was resolved by hand on <datetime>; no reminder follows:\r\n<subject>\r\n"
    "Reason: <reason>"};

inline const std::vector<std::string>& AlertTexts() {
  // Built once, on the first call, and shared by every later one. The list is written by hand: a
  // constant added above is not picked up until its subject and body are entered here as well.
  // Pieces combine into longer lines, so "down" put into "<state> since <datetime>" gives "down
  // since" and the time, and "<larger> <smaller>" joins two amounts, as in "1 hour 5 minutes".
  // Counted texts are listed by their singular only.
  static const std::vector<std::string> texts = {
      kNonworkTexts.subject,
      kNonworkTexts.body,
      kTimeoutTexts.subject,
      kTimeoutTexts.body,
      kRecoverWorkTexts.subject,
      kRecoverWorkTexts.body,
      kMountedTexts.subject,
      kMountedTexts.body,
      kUnmountedTexts.subject,
      kUnmountedTexts.body,
      kRateExcessSubject,
      kRateExcessBodyFull,
      kRateExcessBodySizes,
      kRateExcessBodyShort,
      kBackToNormalSubject,
      kBackToNormalBodyFull,
      kBackToNormalBodySizes,
      kBackToNormalBodyShort,
      kAgentSilentTexts.subject,
      kAgentSilentTexts.body,
      kAgentResumedTexts.subject,
      kAgentResumedTexts.body,
      kFlappingTexts.subject,
      kFlappingTexts.body,
      kSettledTexts.subject,
      kSettledTexts.body,
      kDigestTexts.subject,
      kDigestTexts.body,
      kReminderTexts.subject,
      kReminderTexts.body,
      kUnmonitoredTexts.subject,
      kUnmonitoredTexts.body,
      kResolvedTexts.subject,
      kResolvedTexts.body,
      // The pieces the incident mails are made of: the digest's headings and lines, the words
      // for a condition, the line that ends a closing mail, and the plural texts (by singular).
      "Still wrong now:",
      "Came and went within the window:",
      "Other alerts held back:",
      "<state> since <datetime>",
      "<state> from <from> to <to> (<duration>)",
      "down",
      "released from monitoring",
      "over its threshold",
      "unmounted",
      "silent",
      "It was down for <duration>, since <datetime>.",
      "It was released from monitoring for <duration>, since <datetime>.",
      "It was over its threshold for <duration>, since <datetime>.",
      "It was unmounted for <duration>, since <datetime>.",
      "It was silent for <duration>, since <datetime>.",
      "<larger> <smaller>",
      "<n> second",
      "<n> minute",
      "<n> hour",
      "<n> day",
      "<n> time",
      "<n> alert",
      "<n> still wrong",
  };
  // The reference stays valid between calls, so callers can keep it without copying the list.
  return texts;
}

// The plural texts: singular and plural.
inline const std::vector<std::pair<std::string, std::string>>& PluralTexts() {
  // Each singular here is also an entry of AlertTexts(), so a new pair has to be added in both
  // places. "<n> still wrong" has the same words in both forms but still counts as a plural text.
  static const std::vector<std::pair<std::string, std::string>> texts = {
      {"<n> second", "<n> seconds"},
      {"<n> minute", "<n> minutes"},
      {"<n> hour", "<n> hours"},
      {"<n> day", "<n> days"},
      {"<n> time", "<n> times"},
      {"<n> alert", "<n> alerts"},
      {"<n> still wrong", "<n> still wrong"},
  };
  return texts;
}

}  // namespace test_support
