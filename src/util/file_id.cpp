#include "util/file_id.h"

#include <cerrno>

#include "util/sys.h"

namespace util {

Result<std::optional<FileId>> FileIdOf(const std::string& path) {
  auto st = sys::statPath(path);
  if (!st) {
    // A folder on the way replaced by a file counts as nothing there, like a missing one.
    if (st.error().code == ENOENT || st.error().code == ENOTDIR) return std::optional<FileId>();
    return std::unexpected(st.error());
  }
  return FileId{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
}

}  // namespace util
