#include "util/file_id.h"

#include <sys/stat.h>

#include <cerrno>

namespace util {

Result<std::optional<FileId>> FileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    // A folder on the way replaced by a file counts as nothing there, like a missing one.
    if (err == ENOENT || err == ENOTDIR) return std::optional<FileId>();
    return Fail("stat " + path + ": " + ErrnoText(err));
  }
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace util
