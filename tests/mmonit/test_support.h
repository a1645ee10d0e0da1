// Helpers shared by the report-parsing tests: temporary directories, fixtures, a log
// capture, locks held by a child process, and sources that deliver input in small pieces.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "moduledb/records.h"
#include "util/stream.h"

// Readable failure messages for the records the tests compare.
namespace moduledb {
void PrintTo(const DiskEvent& e, std::ostream* os);
void PrintTo(const ServiceEvent& e, std::ostream* os);
void PrintTo(const SysStatEvent& e, std::ostream* os);
template <class Tag>
void PrintTo(const NameText<Tag>& n, std::ostream* os) {
  *os << n.value;
}
}  // namespace moduledb

namespace mmonit::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file below the directory and returns its path.
  std::string write(std::string_view name, std::string_view content) const;
  std::string mkdir(std::string_view name) const;
  void symlink(std::string_view target, std::string_view name) const;

 private:
  std::string path_;
};

// A file of tests/mmonit/data.
std::string fixture(std::string_view name);

// Log records written from its construction on, each without its time field
// ("level=DEBUG msg=... key=value"). The logger runs at DEBUG for the whole test program.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;

 private:
  off_t start_;
};

// A lock held by a child process until destruction, so that the probes see another owner.
enum class LockKind { FcntlRead, FcntlWrite, Flock };
class LockHolder {
 public:
  LockHolder(const std::string& path, LockKind kind, off_t start = 0, off_t length = 0);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t child_ = -1;
  int releaseFd_ = -1;
};

// Hands out a text a few bytes at a time, to cross every buffer boundary.
class TrickleSource final : public util::ByteSource {
 public:
  TrickleSource(std::string_view text, std::size_t step) : rest_(text), step_(step) {}
  util::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view rest_;
  std::size_t step_;
};

// Yields its text and then fails, as a broken connection would.
class FailingSource final : public util::ByteSource {
 public:
  explicit FailingSource(std::string_view text) : rest_(text) {}
  util::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

}  // namespace mmonit::testing
