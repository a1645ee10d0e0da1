// Read-only file trees held in memory; the message catalogues are compiled into the program
// as one such tree, so no catalogue is ever read from the host's disk.
//
// EmbeddedFile       — one file of a tree: its path ("locale/de_DE/LC_MESSAGES/trelvik.mo") and bytes.
// FileTree           — a tree: the files it holds, nothing else (no directories of their own).
// builtinCatalogues()— the tree of catalogues compiled into the program from locale/.
// findFile()         — the file of a tree under exactly the given path, or null.
#pragma once

#include <span>
#include <string_view>

namespace i18n {

struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

using FileTree = std::span<const EmbeddedFile>;

FileTree builtinCatalogues();

const EmbeddedFile* findFile(FileTree tree, std::string_view path);

}  // namespace i18n
