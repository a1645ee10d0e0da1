#include "mmonit/host.h"

#include <fcntl.h>

#include <array>

#include "util/sys.h"

namespace mmonit {

util::Result<util::UniqueFd> openReadOnly(const std::string& path) {
  // O_NONBLOCK changes nothing for files and directories, but keeps a FIFO put in place of
  // a lock file (the installer's sits in world-writable /tmp) from blocking the open forever.
  return util::sys::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

util::Result<FsStats> statFs(const std::string& path) {
  TRY(const struct statfs st, util::sys::StatFs(path));
  return FsStats{static_cast<std::int64_t>(st.f_bsize), static_cast<std::int64_t>(st.f_blocks),
                 static_cast<std::int64_t>(st.f_bfree)};
}

util::Status forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  TRY(const util::UniqueFd fd, openReadOnly(path));
  std::array<char, 65536> buf;
  std::string line;
  for (;;) {
    TRY(const std::size_t n, util::sys::Read(fd.get(), buf, path));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      line.append(chunk.substr(0, nl));
      fn(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    line.append(chunk);
  }
  if (!line.empty()) fn(line);
  return {};
}

}  // namespace mmonit
