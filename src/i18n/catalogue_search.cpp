#include "i18n/catalogue_search.h"

#include <array>

#include "util/strings.h"

namespace i18n {

namespace {

std::string_view cutAt(std::string_view s, char sep) {
  const auto pos = s.find(sep);
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

}  // namespace

std::string simplifyLocale(std::string_view value) {
  value = cutAt(value, ':');
  value = cutAt(value, '@');
  value = cutAt(value, '.');
  return std::string(util::TrimSpace(value));
}

std::optional<FoundCatalogue> findCatalogue(FileTree tree, std::string_view locale, std::string_view domain) {
  // The parts are joined as they are, without cleaning the path: a value such as "de_DE/"
  // must not reach de_DE's catalogue, only an exact locale name may.
  const std::string full(locale);
  const bool withLanguage = locale.size() > 2;
  const std::string language(locale.substr(0, 2));

  struct Try {
    const std::string& dir;
    bool lcMessages;
    bool byLanguage;
  };
  const std::array<Try, 4> tries = {
      Try{full, true, false},
      Try{language, true, true},
      Try{full, false, false},
      Try{language, false, true},
  };

  for (const auto& [format, ext] : {std::pair{CatalogueFormat::Po, ".po"}, std::pair{CatalogueFormat::Mo, ".mo"}}) {
    for (const Try& t : tries) {
      if (t.byLanguage && !withLanguage) continue;
      std::string path = "locale/" + t.dir;
      if (t.lcMessages) path += "/LC_MESSAGES";
      path += '/';
      path += domain;
      path += ext;
      if (const EmbeddedFile* f = findFile(tree, path)) return FoundCatalogue{f, format};
    }
  }
  return std::nullopt;
}

}  // namespace i18n
