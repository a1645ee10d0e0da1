/*
 * Checks the alert subjects and bodies and the wording of durations and counts against expected
 * literals and constants. Alert texts come in two layers: the functions ending in Texts give the
 * English pair, and those ending in Message pass it through the catalogue lookup. With no
 * catalogue installed both must agree, so the alert tests compare them with the same constants.
 * The installed catalogue is state shared by the whole program. The duration and count tests
 * change it through a scoped object that removes it again, so the alert tests do not depend on the
 * order in which tests run.
 */
#include "mailer/texts.h"

#include <gtest/gtest.h>

#include <optional>

#include "i18n/catalogue.h"
#include "support/alert_texts.h"

namespace mailer {
namespace {

using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEventName;
using namespace test_support;  // the alert texts

struct ServiceCase {
  const char* name;
  const char* subject;
  const char* body;
};

TEST(ServiceTexts, EachNameHasItsPair) {
  const ServiceCase cases[] = {
      {"NONWORK", kNonworkTexts.subject, kNonworkTexts.body},
      {"TIMEOUT", kTimeoutTexts.subject, kTimeoutTexts.body},
      {"RECOVER_WORK", kRecoverWorkTexts.subject, kRecoverWorkTexts.body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto texts = serviceEventTexts(ServiceEventName(c.name));
    // ASSERT leaves the whole test at the first refused name, so the dereferences below are
    // reached only with a value.
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(texts->subject, c.subject);
    EXPECT_EQ(texts->body, c.body);
    // No catalogue is installed in this program: the lookup gives the English texts back.
    EXPECT_EQ(serviceEventMessage(ServiceEventName(c.name)), texts);
  }
}

TEST(ServiceTexts, NamesOutsideTheSetAreRefusedVerbatim) {
  // The match is exact: other case or a trailing space is enough to be refused. RATE_EXCESS is a
  // known name, but a disk event's, so the service lookup must not accept it.
  for (const char* name : {"nonwork", "Recover_Work", "RATE_EXCESS", "", "NONWORK ", "DOWN\r\nBcc: x"}) {
    SCOPED_TRACE(name);
    auto texts = serviceEventMessage(ServiceEventName(name));
    ASSERT_FALSE(texts.has_value());
    // The name follows the fixed prefix byte for byte, so the CR LF in the last name stays in the
    // error text, and the empty name leaves the prefix alone.
    EXPECT_EQ(texts.error().text, std::string("unknown event submitted to mailer: ") + name);
  }
}

// Initialised by position: capacity, used size, inode total, used inodes. An empty optional is a
// figure that was not reported, which is different from zero.
struct Sizes {
  std::optional<std::int64_t> fs, used, inodes, usedInodes;
};

struct DiskCase {
  const char* label;
  const char* name;
  Sizes sizes;
  std::string subject;
  std::string body;
};

// Builds an event in which only the name and the sizes vary. MountPoint is left at its default so
// that a caller can set it afterwards.
DiskEvent Event(const char* name, Sizes s) {
  DiskEvent e;
  e.Time = 1;
  e.Name = DiskEventName(name);
  e.Device = "/dev/sda1";
  e.FsSize = s.fs;
  e.UsedSize = s.used;
  e.InodesNum = s.inodes;
  e.UsedInodes = s.usedInodes;
  return e;
}

TEST(DiskTexts, EachNameAndVariantHasItsPair) {
  const std::string rateSubject = kRateExcessSubject;
  const std::string backSubject = kBackToNormalSubject;
  const std::string rateFull = kRateExcessBodyFull;
  const std::string rateSizes = kRateExcessBodySizes;
  const std::string rateShort = kRateExcessBodyShort;
  const std::string backFull = kBackToNormalBodyFull;
  const std::string backSizes = kBackToNormalBodySizes;
  const std::string backShort = kBackToNormalBodyShort;
  const std::string mountedSubject = kMountedTexts.subject;
  const std::string mountedBody = kMountedTexts.body;
  const std::string unmountedSubject = kUnmountedTexts.subject;
  const std::string unmountedBody = kUnmountedTexts.body;

  const Sizes all{100, 50, 10, 5};
  const Sizes none{};
  // The sizes choose the body, never the subject. Both byte sizes and both inode counts give the
  // full body; {100, 50, 10, {}} lacks one inode count and drops to the sizes body; {{}, 50, 10,
  // 5} lacks the capacity and drops to the short one, although both inode counts are there.
  // MOUNTED and UNMOUNTED have one body whatever the sizes.
  const DiskCase cases[] = {
      {"all four", "RATE_EXCESS", all, rateSubject, rateFull},
      {"sizes only", "RATE_EXCESS", {100, 50, {}, {}}, rateSubject, rateSizes},
      {"one inode count", "RATE_EXCESS", {100, 50, 10, {}}, rateSubject, rateSizes},
      {"used size missing", "RATE_EXCESS", {100, {}, 10, 5}, rateSubject, rateShort},
      {"capacity missing", "RATE_EXCESS", {{}, 50, 10, 5}, rateSubject, rateShort},
      {"none", "RATE_EXCESS", none, rateSubject, rateShort},
      {"all four", "BACK_TO_NORMAL", all, backSubject, backFull},
      {"sizes and inode total", "BACK_TO_NORMAL", {100, 50, 10, {}}, backSubject, backSizes},
      {"used inodes only", "BACK_TO_NORMAL", {100, 50, {}, 5}, backSubject, backSizes},
      {"none", "BACK_TO_NORMAL", none, backSubject, backShort},
      {"capacity missing", "BACK_TO_NORMAL", {{}, 50, 10, 5}, backSubject, backShort},
      {"sizes", "MOUNTED", all, mountedSubject, mountedBody},
      {"none", "MOUNTED", none, mountedSubject, mountedBody},
      {"sizes", "UNMOUNTED", all, unmountedSubject, unmountedBody},
      {"none", "UNMOUNTED", none, unmountedSubject, unmountedBody},
  };
  for (const auto& c : cases) {
    // Labels such as "none" recur under several names, so the trace needs both to identify a case.
    SCOPED_TRACE(std::string(c.name) + ", " + c.label);
    for (const bool withMountPoint : {false, true}) {
      DiskEvent e = Event(c.name, c.sizes);
      if (withMountPoint) e.MountPoint = "/home";  // plays no part in the choice
      auto texts = diskEventMessage(e);
      ASSERT_TRUE(texts.has_value());
      EXPECT_EQ(texts->subject, c.subject);
      EXPECT_EQ(texts->body, c.body);
      EXPECT_EQ(diskEventTexts(e), texts);
    }
  }
}

TEST(DiskTexts, NamesOutsideTheSetAreRefusedVerbatim) {
  for (const char* name : {"rate_excess", "Mounted", "NONWORK", "", "UNMOUNTED\n"}) {
    SCOPED_TRACE(name);
    // The name alone must cause the refusal: an event without sizes is accepted when its name is
    // known.
    auto texts = diskEventMessage(Event(name, {}));
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error().text, std::string("unknown event submitted to mailer: ") + name);
  }
}

TEST(AgentTexts, SilentAndResumedPairs) {
  const TextPair silent{kAgentSilentTexts.subject, kAgentSilentTexts.body};
  const TextPair resumed{kAgentResumedTexts.subject, kAgentResumedTexts.body};
  EXPECT_EQ(agentSilentTexts(), silent);
  EXPECT_EQ(agentResumedTexts(), resumed);
  // No catalogue is installed in this program: the lookup gives the English texts back.
  EXPECT_EQ(agentSilentMessage(), silent);
  EXPECT_EQ(agentResumedMessage(), resumed);
}

TEST(IncidentTexts, FlappingSettledDigestAndReminderPairs) {
  // Holds plain function pointers, so one loop can check each kind's English function and its
  // lookup against the same expected pair.
  struct Case {
    const char* label;
    TextPair (*texts)();
    TextPair (*message)();
    AlertPair want;
  };
  const Case cases[] = {
      {"flapping", flappingTexts, flappingMessage, kFlappingTexts},
      {"settled", settledTexts, settledMessage, kSettledTexts},
      {"digest", digestTexts, digestMessage, kDigestTexts},
      {"reminder", reminderTexts, reminderMessage, kReminderTexts},
      {"unmonitored", unmonitoredTexts, unmonitoredMessage, kUnmonitoredTexts},
      {"resolved", resolvedTexts, resolvedMessage, kResolvedTexts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const TextPair want{c.want.subject, c.want.body};
    EXPECT_EQ(c.texts(), want);
    // No catalogue is installed in this program: the lookup gives the English texts back.
    EXPECT_EQ(c.message(), want);
  }
}

TEST(AlertTexts, HaveNoTrailingLineBreakAndOnlyCrLfPairs) {
  std::vector<TextPair> all;
  for (const char* n : {"NONWORK", "TIMEOUT", "RECOVER_WORK"}) all.push_back(*serviceEventTexts(ServiceEventName(n)));
  for (const char* n : {"RATE_EXCESS", "BACK_TO_NORMAL", "MOUNTED", "UNMOUNTED"}) {
    // One set of sizes for each body variant: none gives the short body, byte sizes alone the
    // sizes body, all four the full body. The mount events simply add the same pair three times.
    for (const Sizes& s : {Sizes{}, Sizes{1, 1, {}, {}}, Sizes{1, 1, 1, 1}}) {
      all.push_back(*diskEventTexts(Event(n, s)));
    }
  }
  all.push_back(agentSilentTexts());
  all.push_back(agentResumedTexts());
  for (const TextPair& t :
       {flappingTexts(), settledTexts(), digestTexts(), reminderTexts(), unmonitoredTexts(), resolvedTexts()})
    all.push_back(t);
  for (const TextPair& t : all) {
    EXPECT_EQ(t.subject.find_first_of("\r\n"), std::string::npos) << t.subject;
    EXPECT_NE(t.body.back(), '\n');
    // Both checks are needed, as each sees one half of a broken pair: a lone LF, as in "a\nb",
    // passes the CR check and fails only the LF check.
    for (std::size_t i = 0; i < t.body.size(); ++i) {
      if (t.body[i] == '\r') {
        EXPECT_EQ(t.body[i + 1], '\n') << t.body;
      }
      if (t.body[i] == '\n') {
        EXPECT_EQ(t.body[i - 1], '\r') << t.body;
      }
    }
  }
}

}  // namespace
}  // namespace mailer

namespace mailer {
namespace {

// Leaves the program without a catalogue, as every other test expects, however the test ends.
struct LocaleForTest {
  // "none": no catalogue, the English texts.
  explicit LocaleForTest(const std::string& locale) {
    // installLocale must report true for a named locale and false for "none". EXPECT is used
    // because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_EQ(i18n::installLocale(locale), locale != "none") << locale;
  }
  ~LocaleForTest() { i18n::installLocale("none"); }
};

// In the two largest units from the first that is not zero, each with its plural form.
TEST(DurationText, TwoLargestUnitsWithTheirPluralForms) {
  struct Case {
    const char* locale;
    std::uint64_t seconds;
    const char* want;
  };
  // The rest is cut off, not rounded: 8099 seconds is 2 hours, 14 minutes and 59 seconds and gives
  // "2 hours 14 minutes". A zero second unit is left out and no smaller one replaces it, so 10859
  // seconds gives "3 hours". In Russian 21 takes the form used for 1, but 11 does not.
  const Case cases[] = {
      {"none", 0, "0 seconds"},
      {"none", 1, "1 second"},
      {"none", 59, "59 seconds"},
      {"none", 60, "1 minute"},
      {"none", 61, "1 minute 1 second"},
      {"none", 3600, "1 hour"},
      {"none", 2 * 3600 + 14 * 60, "2 hours 14 minutes"},
      {"none", 2 * 3600 + 14 * 60 + 59, "2 hours 14 minutes"},
      {"none", 3 * 3600 + 59, "3 hours"},
      {"none", 86400, "1 day"},
      {"none", 2 * 86400 + 5 * 3600 + 7, "2 days 5 hours"},
      {"de_DE", 60, "1 Minute"},
      {"de_DE", 2 * 3600 + 14 * 60, "2 Stunden und 14 Minuten"},
      {"ru_RU", 21 * 60 + 3, "21 минута и 3 секунды"},
      {"ru_RU", 5 * 3600 + 11 * 60, "5 часов и 11 минут"},
      {"ja_JP", 2 * 3600 + 14 * 60, "2時間14分"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.seconds));
    // Needs a name: an unnamed temporary would remove the catalogue before durationText runs. It
    // ends with each pass, so every case starts without a catalogue.
    LocaleForTest locale(c.locale);
    EXPECT_EQ(durationText(c.seconds), c.want);
  }
}

TEST(CountText, TheNounAgreesWithTheCount) {
  EXPECT_EQ(countText(Count::Times, 1), "1 time");
  EXPECT_EQ(countText(Count::Times, 6), "6 times");
  EXPECT_EQ(countText(Count::Alerts, 1), "1 alert");
  EXPECT_EQ(countText(Count::Alerts, 24), "24 alerts");
  EXPECT_EQ(countText(Count::StillWrong, 3), "3 still wrong");
  // Must come after the English expectations above, since from here to the end of the test the
  // Polish catalogue is in force.
  LocaleForTest locale("pl_PL");
  // Polish uses the same plural form for 2 and 22, so the expected noun is looked up with 2 and
  // then completed with 22.
  EXPECT_EQ(countText(Count::Alerts, 22), completeNumber(i18n::TranslatePlural("<n> alert", "<n> alerts", 2), 22));
  EXPECT_NE(countText(Count::Alerts, 22), countText(Count::Alerts, 25)) << "Polish: 22 alerty, 25 alertów";
}

}  // namespace
}  // namespace mailer
