/*
 * Checks the MO catalogues built into the program against the PO sources on disk, the alert texts
 * and the plural texts. The tests walk builtinCatalogues(), take the locale from each path with
 * LocaleOf and parse the bytes; small helpers turn the result into sets and counts that gtest can
 * compare and print. Several tests also go through installLocale and Translate, so the parsed
 * entry and the runtime lookup have to agree. The installed locale outlives a test, so each one
 * installs the locale it needs before it translates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "i18n/file_tree.h"
#include "i18n/mo_catalogue.h"
#include "i18n/test_support.h"

namespace i18n {
namespace {

using testing::AlertTexts;

// Group 1 is the locale. A bare language does not fit: "locale/de_DE/LC_MESSAGES/trelvik.mo"
// yields "de_DE", while "locale/de/LC_MESSAGES/trelvik.mo" does not match.
const std::regex kPathForm("locale/([a-z][a-z]_[A-Z][A-Z])/LC_MESSAGES/trelvik\\.mo");

// Returns "" for a path of any other form; the callers rely on that as the mark of a misplaced
// file.
std::string LocaleOf(std::string_view path) {
  std::cmatch m;
  if (!std::regex_match(path.begin(), path.end(), m, kPathForm)) return "";
  return m[1].str();
}

// A multiset ignores order, since a translation may move its placeholders, but still counts
// repeats: losing one of two equal placeholders shows up as a difference.
std::multiset<std::string> Placeholders(const std::string& text) {
  // Leaving both brackets out of the inner class keeps a match within one placeholder, so
  // "<larger> <smaller>" gives two matches and not one long one.
  static const std::regex kPlaceholder("<[^<>]*>");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    found.insert(it->str());
  }
  return found;
}

// Counts occurrences that do not overlap, resuming behind each hit: in "a\r\nb\r\n" the pair is
// found at 1 and 4, which gives 2. `what` must not be empty, or the search would find the same
// position forever.
std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The keys of `a` that `b` lacks.
std::vector<std::string> Missing(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> out;
  // set_difference needs both ranges sorted the same way, which std::set provides. Returning the
  // keys instead of a bool lets a failed comparison with an empty vector name them.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::set<std::string> Keys(const MoCatalogue& c) {
  std::set<std::string> keys;
  for (const auto& [k, v] : c.entries()) keys.insert(k);
  return keys;
}

// The tree holds exactly one MO file per catalogue source in locale/, under the source's path.
TEST(BuiltinCataloguesTest, HoldOneCompiledFilePerCatalogueSource) {
  std::set<std::string> sources;
  const std::filesystem::path root = std::string(TRELVIK_SOURCE_DIR) + "/locale";
  // With the error_code overload, a root that cannot be opened gives an empty range instead of an
  // exception; the test then fails at the final comparison if the tree holds anything.
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(root, ec)) {
    if (std::filesystem::is_regular_file(dir.path() / "LC_MESSAGES" / "trelvik.po")) {
      sources.insert("locale/" + dir.path().filename().string() + "/LC_MESSAGES/trelvik.mo");
    }
  }
  std::set<std::string> built;
  for (const auto& f : builtinCatalogues()) {
    // A set would swallow a second file with the same path, so the duplicate has to be caught at
    // the insertion.
    EXPECT_TRUE(built.insert(std::string(f.path)).second) << "twice: " << f.path;
    EXPECT_NE(LocaleOf(f.path), "") << f.path;
  }
  EXPECT_EQ(built, sources);
}

TEST(BuiltinCataloguesTest, CoverTheTwentyOneLocalesOfThePanel) {
  const std::set<std::string> expected = {"da_DK", "de_DE", "el_GR", "en_US", "es_ES", "fi_FI", "fr_FR",
                                          "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL", "pt_BR",
                                          "pt_PT", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};
  // A path that LocaleOf cannot read would put "" into this set and so break the equality as well.
  std::set<std::string> built;
  for (const auto& f : builtinCatalogues()) built.insert(LocaleOf(f.path));
  EXPECT_EQ(built, expected);
}

TEST(BuiltinCataloguesTest, EnglishMapsEveryAlertTextToItself) {
  const EmbeddedFile* en = findFile(builtinCatalogues(), "locale/en_US/LC_MESSAGES/trelvik.mo");
  if (en == nullptr) GTEST_SKIP() << "no en_US catalogue built in";
  const MoCatalogue c = MoCatalogue::parse(en->bytes);
  // The begin and end iterators come from two separate calls, so AlertTexts() has to return a
  // reference to one and the same container.
  std::set<std::string> expected(AlertTexts().begin(), AlertTexts().end());
  // The catalogue's header is stored under the empty key; it is no alert text but belongs among
  // the keys.
  expected.insert("");
  EXPECT_EQ(Missing(expected, Keys(c)), std::vector<std::string>{}) << "alert texts missing";
  EXPECT_EQ(Missing(Keys(c), expected), std::vector<std::string>{}) << "keys that are no alert text";
  for (const auto& text : AlertTexts()) {
    ASSERT_NE(c.find(text), nullptr) << text;
    EXPECT_EQ(*c.find(text), text);
  }

  // The same texts once more through the installed locale, the path the program itself takes,
  // instead of the parsed catalogue.
  ASSERT_TRUE(installLocale("en_US"));
  for (const auto& text : AlertTexts()) EXPECT_EQ(Translate(text), text);
}

// Every alert text is translated in every language, not left to fall back to English; the
// lookup through the installed locale gives that translation.
TEST(BuiltinCataloguesTest, EveryLocaleTranslatesEveryAlertText) {
  for (const auto& f : builtinCatalogues()) {
    const std::string locale = LocaleOf(f.path);
    SCOPED_TRACE(locale);
    const MoCatalogue c = MoCatalogue::parse(f.bytes);
    // A failed ASSERT leaves the whole test, so the locales after this one go unchecked in that
    // run.
    ASSERT_TRUE(installLocale(locale));
    for (const auto& text : AlertTexts()) {
      SCOPED_TRACE(text);
      const std::string* translation = c.find(text);
      ASSERT_NE(translation, nullptr) << "missing";
      // A text of placeholders alone ("<larger> <smaller>") may well read the same.
      if (locale != "en_US" &&
          std::regex_search(std::regex_replace(text, std::regex("<[^<>]*>"), ""), std::regex("[A-Za-z]"))) {
        // Reached only if an ASCII letter is left once the placeholders are cut out. "<larger>
        // <smaller>" shrinks to a single space and is exempt; "Disk usage above 90% on
        // <mount_point>" keeps its words and must differ.
        EXPECT_NE(*translation, text) << "left in English";
      }
      EXPECT_EQ(Translate(text), *translation);
    }
  }
}

TEST(BuiltinCataloguesTest, EveryTranslationKeepsThePlaceholdersAndLineBreaksOfItsText) {
  const EmbeddedFile* en = findFile(builtinCatalogues(), "locale/en_US/LC_MESSAGES/trelvik.mo");
  if (en == nullptr) GTEST_SKIP() << "no en_US catalogue built in";
  // Keys copies the strings, so the set stays valid after the temporary catalogue is gone.
  const std::set<std::string> englishKeys = Keys(MoCatalogue::parse(en->bytes));

  for (const auto& f : builtinCatalogues()) {
    const std::string locale = LocaleOf(f.path);
    SCOPED_TRACE(locale);
    const MoCatalogue c = MoCatalogue::parse(f.bytes);
    // The two differences together demand equal key sets, and each reports its own direction of
    // mismatch.
    EXPECT_EQ(Missing(englishKeys, Keys(c)), std::vector<std::string>{}) << "keys missing";
    EXPECT_EQ(Missing(Keys(c), englishKeys), std::vector<std::string>{}) << "keys not in en_US";

    const std::string* header = c.find("");
    ASSERT_NE(header, nullptr);
    // The added "\n" lets the field also match on the header's first line, and the "\n" on either
    // side makes it a whole line: "Language: pt_BR@x" would not pass for pt_BR.
    EXPECT_NE(("\n" + *header).find("\nLanguage: " + locale + "\n"), std::string::npos) << *header;

    for (const auto& [key, translation] : c.entries()) {
      // The header's value is metadata, not a translation, and the empty key has no placeholders
      // or line breaks to compare it with.
      if (key.empty()) continue;
      SCOPED_TRACE(key);
      EXPECT_FALSE(translation.empty());
      EXPECT_EQ(Placeholders(translation), Placeholders(key)) << translation;
      EXPECT_EQ(Count(translation, "\r\n"), Count(key, "\r\n")) << translation;
      // Line breaks are CR LF pairs and nothing else: no lone CR or LF.
      EXPECT_EQ(Count(translation, "\r"), Count(translation, "\r\n")) << translation;
      // For a translation "a\r\nb\n" the pair counts 1 but "\n" counts 2, so the lone LF is caught
      // here.
      EXPECT_EQ(Count(translation, "\n"), Count(translation, "\r\n")) << translation;
    }

    ASSERT_TRUE(installLocale(locale));
    EXPECT_EQ(Translate("text that no catalogue holds"), "text that no catalogue holds");
  }
}

// Every plural text has, in every language, as many forms as the language's rule counts, each
// with the placeholders of the text; the lookup for a count gives the right one.
TEST(BuiltinCataloguesTest, EveryLocaleHasEachPluralFormOfEveryPluralText) {
  for (const auto& f : builtinCatalogues()) {
    const std::string locale = LocaleOf(f.path);
    SCOPED_TRACE(locale);
    const MoCatalogue c = MoCatalogue::parse(f.bytes);
    // The number of forms comes from the catalogue's own rule, so the test needs no table of
    // languages.
    const unsigned nplurals = c.pluralRule().nplurals();
    EXPECT_EQ(c.find("")->find("\nPlural-Forms: ") != std::string::npos, true) << "no rule: English forms";
    for (const auto& [singular, plural] : testing::PluralTexts()) {
      SCOPED_TRACE(singular);
      const auto it = c.pluralEntries().find(singular);
      ASSERT_NE(it, c.pluralEntries().end()) << "not a plural entry";
      EXPECT_EQ(it->second.size(), nplurals);
      // Each form is held to the singular's placeholders, so a form that spells out "one" instead
      // of keeping <n> fails.
      for (const std::string& form : it->second) EXPECT_EQ(Placeholders(form), Placeholders(singular)) << form;
    }
  }
  struct Case {
    const char* locale;
    std::uint64_t n;
    const char* want;
  };
  // The counts sit where the rules change: Russian 21 goes with 1 but 11 does not, Polish 22 and
  // 25 take different forms, and Japanese has the same form for 1 and 5.
  const Case cases[] = {
      {"en_US", 1, "1 minute"},   {"en_US", 2, "2 minutes"}, {"de_DE", 1, "1 Minute"},  {"de_DE", 14, "14 Minuten"},
      {"ru_RU", 1, "1 минута"},   {"ru_RU", 3, "3 минуты"},  {"ru_RU", 11, "11 минут"}, {"ru_RU", 21, "21 минута"},
      {"pl_PL", 22, "22 minuty"}, {"pl_PL", 25, "25 minut"}, {"ja_JP", 1, "1分"},       {"ja_JP", 5, "5分"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(installLocale(c.locale));
    std::string form = TranslatePlural("<n> minute", "<n> minutes", c.n);
    // TranslatePlural picks the form but leaves <n> in it, so the count is filled in here; 3 is
    // the length of "<n>". A form without it would make replace throw std::out_of_range.
    form.replace(form.find("<n>"), 3, std::to_string(c.n));
    EXPECT_EQ(form, c.want);
  }
  // Leaves English installed, so that the last case's Japanese does not carry over into later
  // tests.
  installLocale("en_US");
}

}  // namespace
}  // namespace i18n
