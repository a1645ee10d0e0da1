/*
 * Scans the tree in order; the first of duplicate paths wins.
 */
#include "i18n/file_tree.h"

namespace i18n {

const EmbeddedFile* findFile(FileTree tree, std::string_view path) {
  for (const EmbeddedFile& f : tree) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace i18n
