/*
 * Test helpers that make a file look locked by somebody else and feed parsers awkward input.
 * LockHolder forks a child that takes the lock, and two pipes keep the processes in step: one
 * reports that the lock is held, the other tells the child when to leave. The two sources serve
 * views of text, so the caller's text must outlive them.
 */
#include "mmonit/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mmonit::testing {

LockHolder::LockHolder(const std::string& path, LockKind kind, off_t start, off_t length) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  child_ = ::fork();
  if (child_ < 0) throw std::runtime_error("fork failed");
  if (child_ == 0) {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    ::close(ready[0]);
    ::close(release[1]);
    // Opened after the fork, so the lock belongs to the child alone; F_WRLCK needs a writable
    // descriptor.
    const int fd = ::open(path.c_str(), kind == LockKind::FcntlWrite ? O_RDWR : O_RDONLY);
    if (fd < 0) ::_exit(1);
    if (kind == LockKind::Flock) {
      if (::flock(fd, LOCK_EX) != 0) ::_exit(2);
    } else {
      struct flock lock {};
      lock.l_type = kind == LockKind::FcntlRead ? F_RDLCK : F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      if (::fcntl(fd, F_SETLK, &lock) != 0) ::_exit(3);
    }
    const char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(4);
    char c;
    // Blocks until the parent closes its end and read returns 0; exiting then drops the lock.
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  releaseFd_ = release[1];
  char c = 0;
  // A child that exits early closes the pipe unwritten, so this returns 0 instead of hanging.
  const ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  if (n != 1) {
    ::close(releaseFd_);
    ::waitpid(child_, nullptr, 0);
    throw std::runtime_error("the lock holder could not take its lock on " + path);
  }
}

LockHolder::~LockHolder() {
  ::close(releaseFd_);
  ::waitpid(child_, nullptr, 0);
}

util::Result<std::size_t> TrickleSource::Read(std::span<char> buf) {
  const std::size_t n = std::min({buf.size(), rest_.size(), step_});
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

util::Result<std::size_t> FailingSource::Read(std::span<char> buf) {
  // The error comes only after the text is used up: "abc" with a two-byte buffer gives 2, 1, then
  // the failure.
  if (rest_.empty()) return util::Fail("connection reset");
  const std::size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace mmonit::testing
