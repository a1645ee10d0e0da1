// Which file a path names, as the kernel tells files apart.
//
// FileId    — the device and inode numbers of one file, the same by whatever path it is reached.
// FileIdOf()— the FileId of the file a path names now; absent when nothing is there (the path
//             or one of its folders does not exist). Other failures are errors, "stat PATH: reason".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace util {

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};

Result<std::optional<FileId>> FileIdOf(const std::string& path);

}  // namespace util
