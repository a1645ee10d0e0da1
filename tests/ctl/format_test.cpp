// How trelvikctl shows things: JSON strings that any parser takes back as the same text,
// tables aligned by characters, times and spans for people.
#include "ctl/format.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace ctl {
namespace {

// Text in UTF-8 passes unchanged, and so does 0x7f. Invalid bytes are replaced one by one: the
// cut-off \xE2\x82 gives two U+FFFD, not one.
TEST(JsonString, EscapesWhatJsonNeedsAndKeepsUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The row with a NUL states its length, 3 + 1 + 4 = 8, because a string made from the bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a \"quoted\" \\ path", R"("a \"quoted\" \\ path")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x1f\x7f\b\f", "\"\\u0001\\u001f\x7f\\b\\f\""},
      {"Ünïcödé ß € 日本 🙂", "\"Ünïcödé ß € 日本 🙂\""},
      // Bytes that are not UTF-8 become U+FFFD, one each; what follows them is kept.
      {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong \xC0\xAF", "\"overlong \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"</script>", "\"</script>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

// Width is counted in characters: münchen has 8 bytes but 7 characters, as many as php-fpm. An
// empty last cell leaves no trailing spaces, and a line break in a cell becomes a space.
TEST(Table, ColumnsAsWideAsTheirWidestCell) {
  Table t({"NAME", "STATE", "NOTE"});
  t.add({"nginx", "down", "since noon"});
  t.add({"php-fpm", "healthy", ""});
  t.add({"münchen", "ok", "multi\nline"});
  t.add({"x", "", "last"});
  EXPECT_EQ(t.render("  "),
            "  NAME     STATE    NOTE\n"
            "  nginx    down     since noon\n"
            "  php-fpm  healthy\n"
            "  münchen  ok       multi line\n"
            "  x                 last\n");
  Table empty({"A", "B"});
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.render(), "A  B\n");
}

TEST(Times, ForPeopleAndForPrograms) {
  test_support::ScopedEnv tz("TZ", "Europe/Berlin");
  EXPECT_EQ(TimeText(1765700200), "2025-12-14 09:16:40 CET");
  EXPECT_EQ(Rfc3339(1765700200), "2025-12-14T09:16:40+01:00");
  // A date in summer: the offset is +02:00, not the +01:00 of the December date above.
  EXPECT_EQ(Rfc3339(1751000000), "2025-06-27T06:53:20+02:00");
  {
    // Holds for this block alone; the checks after it expect Berlin time again.
    test_support::ScopedEnv utc("TZ", "UTC");
    EXPECT_EQ(Rfc3339(1765700200), "2025-12-14T08:16:40Z");
  }
  EXPECT_EQ(WhenText(1765700200, 1765700500), "2025-12-14 09:16:40 CET (5 min ago)");
  // The second argument is the present: 7200 seconds before the time shown, hence "in 2 h".
  EXPECT_EQ(WhenText(1765700200, 1765700200 - 7200), "2025-12-14 09:16:40 CET (in 2 h)");
  // At most two units are shown and the rest is cut, not rounded: 3599 is 59 min, and 90000 is
  // 86400 + 3600, so 1 d 1 h.
  const std::pair<std::uint64_t, const char*> spans[] = {
      {0, "0 s"},          {59, "59 s"},           {60, "1 min"},  {3599, "59 min"},   {3600, "1 h"},
      {3660, "1 h 1 min"}, {86399, "23 h 59 min"}, {86400, "1 d"}, {90000, "1 d 1 h"}, {2592000, "30 d"},
  };
  for (const auto& [seconds, text] : spans) EXPECT_EQ(SpanText(seconds), text) << seconds;
}

}  // namespace
}  // namespace ctl
