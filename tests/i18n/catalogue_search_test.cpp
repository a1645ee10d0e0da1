/*
 * Pins down how a raw locale value becomes a catalogue file, in two steps: simplifyLocale strips
 * the value down to a locale name, and findCatalogue tries a fixed series of paths for that name
 * in a tree of embedded files. The trees here are made by hand, so the results depend only on
 * which paths exist. Found chains both steps the way the locale tests need them, while the path
 * order is tested on findCatalogue alone.
 */
#include "i18n/catalogue_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace i18n {
namespace {

const std::vector<std::string> kLocales = {"da_DK", "de_DE", "el_GR", "en_US", "es_ES", "fi_FI", "fr_FR",
                                           "it_IT", "ja_JP", "ko_KR", "nb_NO", "nl_NL", "pl_PL", "pt_BR",
                                           "pt_PT", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};

std::string MoPath(const std::string& locale) { return "locale/" + locale + "/LC_MESSAGES/trelvik.mo"; }

// A tree shaped like the built-in one: one MO file per locale and nothing else.
struct LocaleTree {
  // The list of paths is complete before the second loop, so none of its strings moves while files
  // is built from them.
  LocaleTree() {
    for (const auto& l : kLocales) paths.push_back(MoPath(l));
    for (const auto& p : paths) files.push_back({p, "bytes of " + p});
  }
  std::vector<std::string> paths;
  std::vector<EmbeddedFile> files;
};

// Gives the path of the catalogue found, or "none", so that hits and misses fit into one table of
// strings.
std::string Found(FileTree tree, std::string_view rawValue) {
  const auto found = findCatalogue(tree, simplifyLocale(rawValue), "trelvik");
  return found ? std::string(found->file->path) : "none";
}

TEST(CatalogueSearchTest, SimplifiesLocaleValues) {
  // The value ends at the first ".", "@" or ":", and blanks around what is left go too: " de_DE
  // .UTF-8" becomes "de_DE". A value that starts with a separator leaves nothing. A hyphen is
  // kept, so "de-DE" finds no catalogue below.
  const struct {
    const char* value;
    const char* simplified;
  } cases[] = {
      {"de_DE", "de_DE"},
      {"de_DE.UTF-8", "de_DE"},
      {"de_DE@euro", "de_DE"},
      {"de_DE.UTF-8@euro", "de_DE"},
      {"de_DE@euro.UTF-8", "de_DE"},
      {"de_DE:en_US", "de_DE"},
      {" de_DE .UTF-8", "de_DE"},
      {"\tpt_BR\n", "pt_BR"},
      {":de_DE", ""},
      {".UTF-8", ""},
      {"", ""},
      {"de-DE", "de-DE"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplifyLocale(c.value), c.simplified) << '"' << c.value << '"';
}

TEST(CatalogueSearchTest, FindsExactlyTheListedLocales) {
  const LocaleTree t;
  for (const auto& l : kLocales) EXPECT_EQ(Found(t.files, l), MoPath(l));

  // The search does not guess: "pt" is not widened to pt_BR or pt_PT, "de_AT" does not borrow
  // de_DE, and case counts.
  const struct {
    const char* value;
    const char* found;
  } cases[] = {
      {"de_DE.UTF-8", "locale/de_DE/LC_MESSAGES/trelvik.mo"},
      {"de_DE@euro", "locale/de_DE/LC_MESSAGES/trelvik.mo"},
      {"pt_BR", "locale/pt_BR/LC_MESSAGES/trelvik.mo"},
      {"pt_PT", "locale/pt_PT/LC_MESSAGES/trelvik.mo"},
      {"pt", "none"},
      {"de", "none"},
      {"de_AT", "none"},
      {"de_de", "none"},
      {"DE_DE", "none"},
      {"cs_CZ", "none"},
      {"", "none"},
      {"de_DE/", "none"},
      {"de-DE", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(t.files, c.value), c.found) << '"' << c.value << '"';
}

TEST(CatalogueSearchTest, TriesTheEightPathsInOrder) {
  // Format outranks place: the four PO paths come before the MO paths. Within a format LC_MESSAGES
  // comes first, and at each level the full locale precedes the bare language.
  const std::vector<std::pair<std::string, CatalogueFormat>> order = {
      {"locale/de_DE/LC_MESSAGES/trelvik.po", CatalogueFormat::Po},
      {"locale/de/LC_MESSAGES/trelvik.po", CatalogueFormat::Po},
      {"locale/de_DE/trelvik.po", CatalogueFormat::Po},
      {"locale/de/trelvik.po", CatalogueFormat::Po},
      {"locale/de_DE/LC_MESSAGES/trelvik.mo", CatalogueFormat::Mo},
      {"locale/de/LC_MESSAGES/trelvik.mo", CatalogueFormat::Mo},
      {"locale/de_DE/trelvik.mo", CatalogueFormat::Mo},
      {"locale/de/trelvik.mo", CatalogueFormat::Mo},
  };
  // Listed in reverse, so the answer never comes from the tree's own order.
  std::vector<EmbeddedFile> files;
  for (auto it = order.rbegin(); it != order.rend(); ++it) files.push_back({it->first, ""});
  // A catalogue of another name in the best directory; it must never be chosen, and it is all that
  // remains for the last check.
  files.push_back({"locale/de_DE/LC_MESSAGES/other.mo", ""});

  for (const auto& [path, format] : order) {
    const auto found = findCatalogue(files, "de_DE", "trelvik");
    ASSERT_TRUE(found.has_value()) << "expected " << path;
    EXPECT_EQ(found->file->path, path);
    EXPECT_EQ(found->format, format) << path;
    // Removing the winner makes the next path in the list the best one left. The search runs anew
    // each round because erasing shifts the elements of files.
    std::erase_if(files, [&](const EmbeddedFile& f) { return f.path == path; });
  }
  EXPECT_FALSE(findCatalogue(files, "de_DE", "trelvik").has_value());
}

TEST(CatalogueSearchTest, TwoByteLocaleUsesOnlyItsOwnDirectories) {
  const std::vector<EmbeddedFile> files = {{"locale/pt/trelvik.mo", ""}};
  ASSERT_TRUE(findCatalogue(files, "pt", "trelvik").has_value());
  EXPECT_EQ(findCatalogue(files, "pt", "trelvik")->file->path, "locale/pt/trelvik.mo");
  // A full locale falls back to the directory of its language, so "pt_BR" reaches the file that
  // "pt" finds directly.
  EXPECT_EQ(findCatalogue(files, "pt_BR", "trelvik")->file->path, "locale/pt/trelvik.mo");
  EXPECT_FALSE(findCatalogue(files, "p", "trelvik").has_value());
}

}  // namespace
}  // namespace i18n
