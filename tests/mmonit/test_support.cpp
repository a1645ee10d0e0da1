#include "mmonit/test_support.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/log.h"

namespace moduledb {

namespace {
template <class T>
void printOptional(std::ostream* os, const char* name, const std::optional<T>& v) {
  *os << " " << name << "=";
  if (v) {
    *os << *v;
  } else {
    *os << "absent";
  }
}
}  // namespace

void PrintTo(const DiskEvent& e, std::ostream* os) {
  *os << "DiskEvent{Time=" << e.Time << " Name=" << e.Name.value << " Device=" << e.Device;
  printOptional(os, "MountPoint", e.MountPoint);
  printOptional(os, "FsSize", e.FsSize);
  printOptional(os, "UsedSize", e.UsedSize);
  printOptional(os, "InodesNum", e.InodesNum);
  printOptional(os, "UsedInodes", e.UsedInodes);
  *os << "}";
}

void PrintTo(const ServiceEvent& e, std::ostream* os) {
  *os << "ServiceEvent{Time=" << e.Time << " ServiceId=" << e.ServiceId << " Name=" << e.Name.value
      << " ServiceName=" << e.ServiceName << "}";
}

void PrintTo(const SysStatEvent& e, std::ostream* os) {
  *os << "SysStatEvent{Time=" << e.Time << " Type=" << e.Type.value << " Value=" << e.Value;
  printOptional(os, "ServiceId", e.ServiceId);
  *os << "}";
}

}  // namespace moduledb

namespace mmonit::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trelvik-mmonit-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view name, std::string_view content) const {
  const std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

std::string TempDir::mkdir(std::string_view name) const {
  const std::string p = file(name);
  std::filesystem::create_directories(p);
  return p;
}

void TempDir::symlink(std::string_view target, std::string_view name) const {
  std::filesystem::create_symlink(std::string(target), file(name));
}

std::string fixture(std::string_view name) {
  const std::string p = std::string(TRELVIK_TEST_DATA) + "/" + std::string(name);
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// One log file for the whole program: the logger keeps the descriptor it is given, so it
// must stay open for as long as anything may log.
int logFd() {
  static const int fd = [] {
    const int f = ::memfd_create("trelvik-mmonit-log", MFD_CLOEXEC);
    if (f < 0) throw std::runtime_error("memfd_create failed");
    util::log::install(f, -1, /*debug=*/true);
    return f;
  }();
  return fd;
}

}  // namespace

LogCapture::LogCapture() : start_(::lseek(logFd(), 0, SEEK_END)) {}

std::vector<std::string> LogCapture::lines() const {
  const off_t end = ::lseek(logFd(), 0, SEEK_END);
  std::string text(static_cast<std::size_t>(end - start_), '\0');
  if (::pread(logFd(), text.data(), text.size(), start_) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot read the captured log");
  }
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    out.push_back(line.substr(space == std::string::npos ? 0 : space + 1));
  }
  return out;
}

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
    while (::read(release[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  releaseFd_ = release[1];
  char c = 0;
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
  if (rest_.empty()) return util::Fail("connection reset");
  const std::size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

}  // namespace mmonit::testing
