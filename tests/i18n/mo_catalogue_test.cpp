/*
 * Tests MoCatalogue, which parses MO data into a map of entries and also picks plural forms by the
 * rule in the catalogue's header. Input comes from BuildMo, in either byte order and with chosen
 * revision or magic, and from fixture files. Damaged data shows only in the result: a bad header
 * leaves the catalogue empty, a bad entry ends the list after the ones already read. The plural
 * test goes furthest, from the Plural-Forms line through the count to one of the NUL-separated
 * forms.
 */
#include "i18n/mo_catalogue.h"

#include <gtest/gtest.h>

#include "i18n/test_support.h"

namespace i18n {
namespace {

using test_support::ReadFixture;
using testing::BuildMo;
using testing::MoEntry;

// Chosen for the awkward cases: a header under the empty key, text beyond ASCII, a CR LF break and
// an empty translation. The keys ascend in byte order, so their positions hold in a sorted key
// table too.
const std::vector<MoEntry> kEntries = {
    {"", "Language: de_DE\nContent-Type: text/plain; charset=UTF-8\n"},
    {"<device> was unmounted from <hostname>", "<device> wurde von <hostname> ausgehängt"},
    {"Line one\r\nLine two", "Zeile eins\r\nZeile zwei"},
    {"Untranslated", ""},
};

// Expected values go through the same map type that entries() returns, so comparisons do not
// depend on order.
MoCatalogue::EntryMap AsMap(const std::vector<MoEntry>& entries) {
  MoCatalogue::EntryMap m;
  for (const auto& e : entries) m.emplace(e.key, e.value);
  return m;
}

TEST(MoCatalogueTest, ReadsBothByteOrders) {
  for (const auto order : {std::endian::little, std::endian::big}) {
    const MoCatalogue c = MoCatalogue::parse(BuildMo(kEntries, order));
    // The parser is not told the byte order; it has to work it out from the data itself.
    EXPECT_EQ(c.entries(), AsMap(kEntries)) << (order == std::endian::big ? "big" : "little") << " endian";
  }
}

TEST(MoCatalogueTest, ReadsWhatMsgfmtWritesInBothByteOrders) {
  const MoCatalogue little = MoCatalogue::parse(ReadFixture("fixture-le.mo"));
  const MoCatalogue big = MoCatalogue::parse(ReadFixture("fixture-be.mo"));
  // The header counts as an entry, so it is one of the four.
  ASSERT_EQ(little.entries().size(), 4u);
  EXPECT_EQ(little.entries(), big.entries());
  const std::string* body = little.find(
      "The <service_name> service on host <hostname> is down.\r\nThe problem was discovered on <datetime>.");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body,
            "Der Dienst <service_name> auf dem Host <hostname> ist ausgefallen.\r\n"
            "Das Problem wurde am <datetime> festgestellt.");
  ASSERT_NE(little.find("Disk usage above 90% on <mount_point>"), nullptr);
  EXPECT_EQ(*little.find("Disk usage above 90% on <mount_point>"), "Plattenbelegung über 90 % auf <mount_point>");
  ASSERT_NE(little.find(""), nullptr);
  EXPECT_NE(little.find("")->find("Language: de_DE\n"), std::string::npos);
}

TEST(MoCatalogueTest, FindMatchesKeysByteForByte) {
  const MoCatalogue c = MoCatalogue::parse(BuildMo(kEntries, std::endian::little));
  ASSERT_NE(c.find("Line one\r\nLine two"), nullptr);
  // The near misses differ by a CR, by the whole break, by case and by a trailing blank; none of
  // these is evened out by the lookup.
  EXPECT_EQ(c.find("Line one\nLine two"), nullptr);
  EXPECT_EQ(c.find("Line oneLine two"), nullptr);
  EXPECT_EQ(c.find("line one\r\nLine two"), nullptr);
  EXPECT_EQ(c.find("Line one\r\nLine two "), nullptr);
  ASSERT_NE(c.find("Untranslated"), nullptr);
  // Found but empty: the catalogue reports the entry as it is, and falling back to the source text
  // is left to Translate.
  EXPECT_EQ(*c.find("Untranslated"), "");
}

TEST(MoCatalogueTest, FileCutShortKeepsTheEntriesBeforeTheCut) {
  const std::string full = BuildMo(kEntries, std::endian::big);
  const MoCatalogue whole = MoCatalogue::parse(full);
  ASSERT_EQ(whole.entries().size(), kEntries.size());

  // Every cut gives some leading run of the entries, never more as the cut moves back.
  std::size_t previous = kEntries.size();
  // Runs over every length from one byte short down to nothing; decrementing in the condition lets
  // the body see 0 without the unsigned value wrapping there.
  for (std::size_t cut = full.size(); cut-- > 0;) {
    const MoCatalogue part = MoCatalogue::parse(std::string_view(full).substr(0, cut));
    std::vector<MoEntry> leading(kEntries.begin(),
                                 kEntries.begin() + static_cast<std::ptrdiff_t>(part.entries().size()));
    ASSERT_EQ(part.entries(), AsMap(leading)) << "cut at " << cut;
    // `previous` starts at the full count and follows each result, so a shorter file can never
    // yield more entries than a longer one did.
    ASSERT_LE(part.entries().size(), previous) << "cut at " << cut;
    previous = part.entries().size();
  }

  // Translations are stored last: losing the final byte (the last translation's terminator is
  // not needed) keeps everything, cutting into the last translation drops only that entry.
  std::vector<MoEntry> lastTranslated = kEntries;
  // Gives the last entry bytes that a cut can reach; in kEntries its translation is empty.
  lastTranslated.back().value = "Unübersetzt";
  const std::string bytes = BuildMo(lastTranslated, std::endian::little);
  EXPECT_EQ(MoCatalogue::parse(std::string_view(bytes).substr(0, bytes.size() - 1)).entries().size(), 4u);
  // Taking off three bytes removes the terminator and two bytes of the text. The entry is then
  // dropped whole instead of being returned shortened.
  EXPECT_EQ(MoCatalogue::parse(std::string_view(bytes).substr(0, bytes.size() - 3)).entries(),
            AsMap({kEntries.begin(), kEntries.end() - 1}));
  // The header takes 28 bytes, so at 27 not even that is complete.
  EXPECT_TRUE(MoCatalogue::parse(std::string_view(bytes).substr(0, 27)).entries().empty());
}

TEST(MoCatalogueTest, DescriptorPointingOutsideTheFileEndsTheEntries) {
  std::string bytes = BuildMo(kEntries, std::endian::little);
  // The key descriptor of entry 2 (table at 28, 8 bytes each) gets an offset far past the end.
  const std::size_t offsetField = 28 + 8 * 2 + 4;
  // The field starts at 28 + 16 + 4 = 48, and byte 51 is its highest in little-endian order;
  // setting it moves the offset to 0x7f000000 or beyond. Only entries 0 and 1 survive, although
  // entry 3 was not touched.
  bytes[offsetField + 3] = '\x7f';
  EXPECT_EQ(MoCatalogue::parse(bytes).entries(), AsMap({kEntries[0], kEntries[1]}));
}

TEST(MoCatalogueTest, UnreadableHeadersGiveNoEntries) {
  // Each case fails at a different point: too short for the magic, a magic off by one, a magic not
  // at offset 0, text instead of binary, an unknown major revision in either byte order, and
  // tables that lie beyond the end.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three bytes of magic", BuildMo(kEntries, std::endian::little).substr(0, 3)},
      {"wrong magic", BuildMo(kEntries, std::endian::little, 0, 0x950412df)},
      {"magic in the middle", "xxxx" + BuildMo(kEntries, std::endian::little)},
      {"a PO file", ReadFixture("fixture.po")},
      {"major revision 1", BuildMo(kEntries, std::endian::little, 0x00010000)},
      {"major revision 2, big endian", BuildMo(kEntries, std::endian::big, 0x00020000)},
      {"header without its tables", BuildMo(kEntries, std::endian::little).substr(0, 20)},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(MoCatalogue::parse(c.bytes).entries().empty()) << c.name;
  }
  // A minor revision only adds to the format.
  EXPECT_EQ(MoCatalogue::parse(BuildMo(kEntries, std::endian::big, 0x00000001)).entries().size(), kEntries.size());
}

TEST(MoCatalogueTest, PluralEntryIsFoundByItsSingular) {
  // The explicit sizes, 19 and 24, carry the strings past their embedded NUL; without them the
  // constructor would stop there.
  const MoCatalogue c = MoCatalogue::parse(BuildMo(
      {{std::string("one file\0many files", 19), std::string("eine Datei\0viele Dateien", 24)}}, std::endian::little));
  ASSERT_NE(c.find("one file"), nullptr);
  EXPECT_EQ(*c.find("one file"), "eine Datei");
}

// A plural entry, as msgfmt stores it: its key the singular and plural joined by NUL, its
// translation every form joined by NUL. A lookup without a count finds it by its singular.
TEST(MoCatalogueTest, PluralEntriesGiveTheFormOfTheCatalogueRule) {
  using namespace std::string_literals;
  // The s suffix keeps the NULs, which a plain literal would lose on conversion. The second plural
  // entry has two forms although the rule counts three.
  const std::vector<MoEntry> entries = {
      {"",
       "Language: ru_RU\nPlural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
       "(n%100<10 || n%100>=20) ? 1 : 2);\n"},
      {"<n> minute\0<n> minutes"s, "<n> минута\0<n> минуты\0<n> минут"s},
      {"<n> hour\0<n> hours"s, "<n> час\0<n> часа"s},  // a form short
  };
  const MoCatalogue c = MoCatalogue::parse(BuildMo(entries, std::endian::little));
  ASSERT_NE(c.find("<n> minute"), nullptr);
  EXPECT_EQ(*c.find("<n> minute"), "<n> минута");
  // The joined key of the file is not a key of the lookup; only the part before the NUL is.
  EXPECT_EQ(c.find("<n> minute\0<n> minutes"s), nullptr);
  // By the rule above, 11 fails the first test because 11%100 is 11, and its last digit is not 2
  // to 4, so it takes form 2. For 22 the last digit is 2 and 22%100 is at least 20, so it takes
  // form 1; 21 takes form 0 like 1.
  const std::pair<std::uint64_t, const char*> want[] = {{1, "<n> минута"}, {2, "<n> минуты"},  {5, "<n> минут"},
                                                        {11, "<n> минут"}, {21, "<n> минута"}, {22, "<n> минуты"}};
  for (const auto& [n, form] : want) {
    ASSERT_NE(c.findPlural("<n> minute", n), nullptr) << n;
    EXPECT_EQ(*c.findPlural("<n> minute", n), form) << n;
  }
  // The rule sends 5 to form 2, but this entry has only forms 0 and 1. The answer is null, not the
  // nearest form, so the caller can tell that none exists.
  EXPECT_EQ(c.findPlural("<n> hour", 5), nullptr) << "the form the catalogue lacks";
  EXPECT_EQ(c.findPlural("<n> day", 1), nullptr);
  EXPECT_EQ(c.findPlural("<device> was unmounted from <hostname>", 1), nullptr) << "no plural entry";
}

}  // namespace
}  // namespace i18n
