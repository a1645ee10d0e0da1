/*
 * Tests MoCatalog::Parse and its lookups on MO data, some assembled by BuildMo and some read from
 * fixture files. Parse reports damage through its result: an unreadable header gives an empty
 * catalogue, and a bad entry ends the list but keeps the entries before it. Most checks therefore
 * compare Entries() with AsMap of the leading part of kEntries.
 */
#include "i18n/mo_catalog.h"

#include <gtest/gtest.h>

#include "i18n/test_support.h"

namespace i18n {
namespace {

using test_support::ReadFixture;
using testing::BuildMo;
using testing::MoEntry;

// The keys stand in ascending byte order, so an entry's position here is also its position in
// sorted key tables; the tests on cuts and descriptors count on that. The last translation is
// empty on purpose.
const std::vector<MoEntry> kEntries = {
    {"", "Language: de_DE\nContent-Type: text/plain; charset=UTF-8\n"},
    {"<device> was unmounted from <hostname>", "<device> wurde von <hostname> ausgehängt"},
    {"Line one\r\nLine two", "Zeile eins\r\nZeile zwei"},
    {"Untranslated", ""},
};

// emplace keeps the first value when a key occurs twice.
MoCatalog::EntryMap AsMap(const std::vector<MoEntry>& entries) {
  MoCatalog::EntryMap m;
  for (const auto& e : entries) m.emplace(e.key, e.value);
  return m;
}

TEST(MoCatalogTest, ReadsBothByteOrders) {
  for (const auto order : {std::endian::little, std::endian::big}) {
    const MoCatalog c = MoCatalog::Parse(BuildMo(kEntries, order));
    EXPECT_EQ(c.Entries(), AsMap(kEntries)) << (order == std::endian::big ? "big" : "little") << " endian";
  }
}

TEST(MoCatalogTest, ReadsWhatMsgfmtWritesInBothByteOrders) {
  const MoCatalog little = MoCatalog::Parse(ReadFixture("fixture-le.mo"));
  const MoCatalog big = MoCatalog::Parse(ReadFixture("fixture-be.mo"));
  ASSERT_EQ(little.Entries().size(), 4u);
  // The two fixtures differ in byte order, so equal maps show that numbers are swapped while the
  // strings are left alone.
  EXPECT_EQ(little.Entries(), big.Entries());
  const std::string* body = little.Find(
      "The <service_name> service on host <hostname> is down.\r\nThe problem was discovered on <datetime>.");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(*body,
            "Der Dienst <service_name> auf dem Host <hostname> ist ausgefallen.\r\n"
            "Das Problem wurde am <datetime> festgestellt.");
  ASSERT_NE(little.Find("Disk usage above 90% on <mount_point>"), nullptr);
  EXPECT_EQ(*little.Find("Disk usage above 90% on <mount_point>"), "Plattenbelegung über 90 % auf <mount_point>");
  ASSERT_NE(little.Find(""), nullptr);
  EXPECT_NE(little.Find("")->find("Language: de_DE\n"), std::string::npos);
}

TEST(MoCatalogTest, FindMatchesKeysByteForByte) {
  const MoCatalog c = MoCatalog::Parse(BuildMo(kEntries, std::endian::little));
  ASSERT_NE(c.Find("Line one\r\nLine two"), nullptr);
  EXPECT_EQ(c.Find("Line one\nLine two"), nullptr);
  EXPECT_EQ(c.Find("Line oneLine two"), nullptr);
  EXPECT_EQ(c.Find("line one\r\nLine two"), nullptr);
  EXPECT_EQ(c.Find("Line one\r\nLine two "), nullptr);
  // An empty translation is still found, as a pointer to "", which keeps it distinct from a key
  // that is absent.
  ASSERT_NE(c.Find("Untranslated"), nullptr);
  EXPECT_EQ(*c.Find("Untranslated"), "");
}

TEST(MoCatalogTest, FileCutShortKeepsTheEntriesBeforeTheCut) {
  const std::string full = BuildMo(kEntries, std::endian::big);
  const MoCatalog whole = MoCatalog::Parse(full);
  ASSERT_EQ(whole.Entries().size(), kEntries.size());

  // Every cut gives some leading run of the entries, never more as the cut moves back.
  std::size_t previous = kEntries.size();
  // The test compares before it decrements, so the body sees full.size() - 1 down to 0 and the
  // unsigned counter never wraps inside it.
  for (std::size_t cut = full.size(); cut-- > 0;) {
    const MoCatalog part = MoCatalog::Parse(std::string_view(full).substr(0, cut));
    // How many entries survive a given cut is not fixed here; whatever the number, they must be
    // the first ones, unaltered.
    std::vector<MoEntry> leading(kEntries.begin(),
                                 kEntries.begin() + static_cast<std::ptrdiff_t>(part.Entries().size()));
    ASSERT_EQ(part.Entries(), AsMap(leading)) << "cut at " << cut;
    ASSERT_LE(part.Entries().size(), previous) << "cut at " << cut;
    previous = part.Entries().size();
  }

  // Translations are stored last: losing the final byte (the last translation's terminator is
  // not needed) keeps everything, cutting into the last translation drops only that entry.
  std::vector<MoEntry> lastTranslated = kEntries;
  // An empty last translation has no bytes to cut into, so it gets some.
  lastTranslated.back().value = "Unübersetzt";
  const std::string bytes = BuildMo(lastTranslated, std::endian::little);
  EXPECT_EQ(MoCatalog::Parse(std::string_view(bytes).substr(0, bytes.size() - 1)).Entries().size(), 4u);
  // Three bytes are the terminator and the final "zt", so the last string now reaches past the end
  // and three entries remain.
  EXPECT_EQ(MoCatalog::Parse(std::string_view(bytes).substr(0, bytes.size() - 3)).Entries(),
            AsMap({kEntries.begin(), kEntries.end() - 1}));
  // One byte less than the 28 of the header.
  EXPECT_TRUE(MoCatalog::Parse(std::string_view(bytes).substr(0, 27)).Entries().empty());
}

TEST(MoCatalogTest, DescriptorPointingOutsideTheFileEndsTheEntries) {
  std::string bytes = BuildMo(kEntries, std::endian::little);
  // The key descriptor of entry 2 (table at 28, 8 bytes each) gets an offset far past the end.
  const std::size_t offsetField = 28 + 8 * 2 + 4;
  // In little-endian order the field's fourth byte is the highest, so the offset becomes at least
  // 0x7f000000. Entry 3 is intact but is dropped as well, because reading stops at the first bad
  // entry.
  bytes[offsetField + 3] = '\x7f';
  EXPECT_EQ(MoCatalog::Parse(bytes).Entries(), AsMap({kEntries[0], kEntries[1]}));
}

TEST(MoCatalogTest, UnreadableHeadersGiveNoEntries) {
  // The major revision is the upper half of the 32-bit field, so 0x00010000 is major 1 and is
  // refused, while 0x00000001 further down is minor 1 and is read. Twenty bytes just cover the
  // fields up to the two table offsets, with no tables behind them.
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
    EXPECT_TRUE(MoCatalog::Parse(c.bytes).Entries().empty()) << c.name;
  }
  // A minor revision only adds to the format.
  EXPECT_EQ(MoCatalog::Parse(BuildMo(kEntries, std::endian::big, 0x00000001)).Entries().size(), kEntries.size());
}

TEST(MoCatalogTest, PluralEntryIsFoundByItsSingular) {
  const MoCatalog c = MoCatalog::Parse(
      BuildMo({{std::string("one file\0many files", 19), std::string("eine Datei\0viele Dateien", 24)}},
              std::endian::little));
  ASSERT_NE(c.Find("one file"), nullptr);
  EXPECT_EQ(*c.Find("one file"), "eine Datei");
}

}  // namespace
}  // namespace i18n
