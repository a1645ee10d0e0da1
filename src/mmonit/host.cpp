#include "mmonit/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace mmonit {

namespace {

util::Error pathError(std::string_view op, const std::string& path, int err) {
  return util::Error{std::string(op) + " " + path + ": " + util::ErrnoText(err)};
}

}  // namespace

util::Result<util::UniqueFd> openReadOnly(const std::string& path) {
  // O_NONBLOCK changes nothing for files and directories, but keeps a FIFO put in place of
  // a lock file (the installer's sits in world-writable /tmp) from blocking the open forever.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(pathError("open", path, errno));
  return util::UniqueFd(fd);
}

util::Result<bool> recordLockHeld(int fd) {
  struct flock query {};
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // to the end of the file, however long it grows
  if (::fcntl(fd, F_GETLK, &query) != 0) return util::Fail("fcntl F_GETLK: " + util::ErrnoText(errno));
  return query.l_type != F_UNLCK;
}

FlockProbe tryExclusiveFlock(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return FlockProbe::Acquired;
  return errno == EWOULDBLOCK ? FlockProbe::HeldElsewhere : FlockProbe::Failed;
}

util::Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(pathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: ask again with more room
  }
}

util::Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return std::unexpected(pathError("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(pathError("readdir", path, errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

util::Result<FsStats> statFs(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(pathError("statfs", path, errno));
  return FsStats{static_cast<std::int64_t>(st.f_bsize), static_cast<std::int64_t>(st.f_blocks),
                 static_cast<std::int64_t>(st.f_bfree)};
}

util::Status forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn) {
  auto fd = openReadOnly(path);
  if (!fd) return std::unexpected(fd.error());
  std::array<char, 65536> buf;
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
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
