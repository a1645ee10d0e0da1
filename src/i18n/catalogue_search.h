// Finding the catalogue of a locale in a file tree rooted at "locale".
//
// simplifyLocale()— cuts a locale value at the first ":", "@" and "." in turn and trims white
//                   space at both ends (de_DE.UTF-8 becomes de_DE).
// findCatalogue() — the first of the eight gettext candidate paths for a simplified locale and a
//                   domain that the tree holds: PO files before MO files; for each, the locale's
//                   LC_MESSAGES, the language's LC_MESSAGES, the locale's and the language's
//                   own directory (the language tries only for locales longer than two bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "i18n/file_tree.h"

namespace i18n {

enum class CatalogueFormat { Po, Mo };

struct FoundCatalogue {
  const EmbeddedFile* file;
  CatalogueFormat format;
};

std::string simplifyLocale(std::string_view value);

std::optional<FoundCatalogue> findCatalogue(FileTree tree, std::string_view locale, std::string_view domain);

}  // namespace i18n
