/*
 * Wraps Linux system calls so that callers get a value or an Error instead of a return code and
 * errno. Most wrappers make one call, through restarting() where an interrupted call may simply be
 * repeated, and hand errno to failure(), which builds the message and keeps the code. New
 * descriptors are put into a UniqueFd at once, so that they have an owner on each path out.
 * Nothing is shared between the functions; what state there is belongs to the kernel, such as
 * signal dispositions, masks and limits.
 */
#include "util/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace util::sys {

namespace {

// "op: reason" or "op PATH: reason", with the errno value kept.
std::unexpected<Error> failure(std::string_view op, std::string_view path, int err) {
  // `err` is passed by value, so errno is read before the string work here can change it.
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(err);
  return std::unexpected(Error{std::move(text), err});
}

// Makes `call` again while it fails with EINTR; the result of the last call.
template <class Call>
auto restarting(Call call) {
  // Fits calls that return a negative number and set errno on failure. On return errno still
  // belongs to the last call, and callers read it straight away.
  for (;;) {
    auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

}  // namespace

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  // The kernel looks at the mode only when the flags can create a file.
  const int fd = restarting([&] { return ::open(path.c_str(), flags, mode); });
  if (fd < 0) return failure("open", path, errno);
  return UniqueFd(fd);
}

// May return fewer bytes than buf holds before the end of input; only 0 for a non-empty buf means
// the end.
Result<std::size_t> Read(int fd, std::span<char> buf, std::string_view name) {
  const ssize_t n = restarting([&] { return ::read(fd, buf.data(), buf.size()); });
  if (n < 0) return failure("read", name, errno);
  return static_cast<std::size_t>(n);
}

Status writeAll(int fd, std::string_view data) {
  // write(2) may take only part of the data, so the loop goes on with the rest. On failure an
  // unknown part may already be written, and a full non-blocking descriptor counts as a failure
  // (EAGAIN). Empty data succeeds without a call.
  while (!data.empty()) {
    const ssize_t n = restarting([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return failure("write", {}, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Pipe> makePipe() {
  int fds[2];
  // Setting close-on-exec in the same call leaves no moment in which another thread could fork and
  // exec with the descriptors still inheritable.
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure("pipe2", {}, errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  if (restarting([&] { return ::waitpid(pid, &status, 0); }) < 0) return failure("wait", {}, errno);
  // The raw status, to be taken apart with WIFEXITED, WEXITSTATUS and the like.
  return status;
}

Result<bool> RecordLockHeld(int fd) {
  struct flock query {};
  // Asking about a write lock finds read locks too, since it conflicts with both. Locks of the
  // calling process never conflict, so they are not reported.
  query.l_type = F_WRLCK;
  query.l_whence = SEEK_SET;
  query.l_start = 0;
  query.l_len = 0;  // to the end of the file, however long it grows
  if (::fcntl(fd, F_GETLK, &query) != 0) return failure("fcntl F_GETLK", {}, errno);
  // The kernel overwrites the query: F_UNLCK when the lock could be placed, otherwise the details
  // of a lock in the way.
  return query.l_type != F_UNLCK;
}

Result<bool> TryLockExclusive(int fd) {
  if (restarting([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return failure("flock", {}, errno);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return failure("readlink", path, errno);
    // readlink(2) adds no terminator and cuts silently, so a result that fills the buffer may be
    // incomplete. A target of exactly 256 bytes is therefore read again with room for 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // possibly cut short: ask again with more room
  }
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  // The deleter closes the directory on each return below; unique_ptr doesn't call it for a null
  // pointer.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return failure("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir(3) returns null both at the end and on error, and only errno tells them apart. It is
    // cleared before each call because the work in between may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return failure("readdir", path, errno);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
}

Result<struct statfs> StatFs(const std::string& path) {
  struct statfs st {};
  if (restarting([&] { return ::statfs(path.c_str(), &st); }) != 0) return failure("statfs", path, errno);
  return st;
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failure("stat", path, errno);
  return st;
}

Result<bool> MakeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Saved because the stat below may overwrite errno; the message should give the reason mkdir
  // failed.
  const int err = errno;
  // Something already there counts only when it is a directory (or a link to one).
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  }
  return failure("mkdir", path, err);
}

Status Rename(const std::string& from, const std::string& to) {
  // An existing file at `to` is replaced in one step. The message names only `from`, even when the
  // trouble lies with `to`.
  if (::rename(from.c_str(), to.c_str()) != 0) return failure("rename", from, errno);
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure("unlink", path, errno);
  return {};
}

Status Allocate(int fd, std::uint64_t size, std::string_view name) {
  int err = 0;
  do {
    // posix_fallocate returns the error number and leaves errno alone, so restarting() can't serve
    // here. A size of 0 fails with EINVAL.
    err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (err == EINTR);
  if (err != 0) return failure("fallocate", std::string(name), err);
  return {};
}

Result<UniqueFd> openSocket(int domain, int type, int protocol) {
  const int fd = ::socket(domain, type, protocol);
  if (fd < 0) return failure("socket", {}, errno);
  return UniqueFd(fd);
}

Result<std::size_t> sendBytes(int fd, const void* data, std::size_t size) {
  // Without flags this can wait for buffer space, and on a stream whose peer is gone it raises
  // SIGPIPE; sendNow() does neither.
  const ssize_t n = restarting([&] { return ::send(fd, data, size, 0); });
  if (n < 0) return failure("send", {}, errno);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> sendNow(int fd, const void* data, std::size_t size) {
  const ssize_t n = restarting([&] { return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
  if (n < 0) return failure("send", {}, errno);
  // On a stream this can be less than `size` when the buffer had room for only a part; the caller
  // has to keep the rest.
  return static_cast<std::size_t>(n);
}

Result<std::size_t> sendTo(int fd, const void* data, std::size_t size, const struct sockaddr* to, socklen_t toSize) {
  const ssize_t n = restarting([&] { return ::sendto(fd, data, size, 0, to, toSize); });
  if (n < 0) return failure("sendto", {}, errno);
  return static_cast<std::size_t>(n);
}

namespace {

// A Unix socket address for a path; false when the path does not fit (with its terminator).
bool localAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminator needs a byte: with Linux's
  // 108 bytes the longest path is 107. The zeroed struct supplies that terminator.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  path.copy(addr.sun_path, path.size());
  return true;
}

}  // namespace

Status BindLocal(int fd, const std::string& path) {
  sockaddr_un addr;
  if (!localAddress(path, addr)) return failure("bind", path, ENAMETOOLONG);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failure("bind", path, errno);
  return {};
}

Status ConnectLocal(int fd, const std::string& path) {
  sockaddr_un addr;
  if (!localAddress(path, addr)) return failure("connect", path, ENAMETOOLONG);
  // Not made again after EINTR: the connection goes on being made, and a second call would
  // fail with EALREADY. A Unix socket connects at once or not at all, so this is rare.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return failure("connect", path, errno);
  }
  return {};
}

Status Listen(int fd, int backlog) {
  if (::listen(fd, backlog) != 0) return failure("listen", {}, errno);
  return {};
}

Result<UniqueFd> Accept(int fd) {
  // Linux doesn't pass the listening socket's non-blocking flag on to the new one, so both flags
  // are asked for here, in the same step as the accept.
  const int conn = restarting([&] { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
  if (conn < 0) return failure("accept", {}, errno);
  return UniqueFd(conn);
}

Result<Peer> PeerOf(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return failure("getsockopt SO_PEERCRED", {}, errno);
  return Peer{cred.pid, cred.uid, cred.gid};
}

Result<int> Poll(std::span<struct pollfd> fds, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout.count() < 0;
  // The end is fixed once, on the steady clock, so that interruptions don't stretch the wait and
  // changes to the wall clock don't matter.
  const auto end = Clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
  for (;;) {
    int wait = -1;
    if (!forever) {
      // Rounded up, so that poll doesn't return before the time is over: with a limit of 100 ms
      // and a signal after 30.5 ms, 69.5 ms are left and the next wait is 70.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      // Once the end has passed, the remainder is negative, which poll(2) would take as no limit.
      // Zero makes it look once and return.
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int n = ::poll(fds.data(), fds.size(), wait);
    if (n >= 0) return n;
    if (errno != EINTR) return failure("poll", {}, errno);
  }
}

Status ChangeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return failure("chmod", path, errno);
  return {};
}

Result<struct stat> LinkStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure("lstat", path, errno);
  return st;
}

uid_t UserId() { return ::geteuid(); }
pid_t ProcessId() { return ::getpid(); }

Result<UniqueFd> MemoryFile(const std::string& name) {
  // The name is only a label seen under /proc, so several files may share it.
  const int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return failure("memfd_create", {}, errno);
  return UniqueFd(fd);
}

Result<std::size_t> ReadAt(int fd, std::span<char> buf, std::uint64_t offset) {
  // Leaves the descriptor's own file position alone, so readers of one descriptor don't disturb
  // each other.
  const ssize_t n = restarting([&] { return ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset)); });
  if (n < 0) return failure("pread", {}, errno);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> receive(int fd, void* buf, std::size_t size) {
  // On a stream 0 means the peer has finished sending; a datagram longer than the buffer loses its
  // tail.
  const ssize_t n = restarting([&] { return ::recv(fd, buf, size, 0); });
  if (n < 0) return failure("recv", {}, errno);
  return static_cast<std::size_t>(n);
}

Result<std::uint64_t> FileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return failure("getrlimit", {}, errno);
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

Result<std::uint64_t> RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return failure("getrlimit", {}, errno);
  // Raising the soft limit up to the hard one needs no privilege. When they are equal already,
  // nothing is set.
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return failure("setrlimit", {}, errno);
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

Status DropPages(void* start, std::size_t length) {
  // `start` must lie on a page boundary, or the call fails with EINVAL.
  if (::madvise(start, length, MADV_DONTNEED) != 0) return failure("madvise", {}, errno);
  return {};
}

Result<std::string> HostName() {
  // Linux caps host names at 64 bytes; the extra room and the forced terminator keep a
  // truncated name from running past the buffer.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return failure("gethostname", {}, errno);
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

Status RandomBytes(std::span<unsigned char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    // Large requests may come back short when a signal arrives, hence the loop. With flags 0 the
    // call waits until the kernel's random source has been initialised.
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("getrandom", {}, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Holds for the whole process, not just this thread, and an ignored signal stays ignored across
// exec.
void IgnoreSignal(int signo) { ::signal(signo, SIG_IGN); }

namespace {

// Changes only the listed signals, and only for the calling thread; an empty list leaves the mask
// as it was.
void changeMask(int how, std::span<const int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(how, &set, nullptr);  // fails only for an invalid `how`
}

}  // namespace

void BlockSignals(std::span<const int> signals) { changeMask(SIG_BLOCK, signals); }
void UnblockSignals(std::span<const int> signals) { changeMask(SIG_UNBLOCK, signals); }

}  // namespace util::sys
