// Helpers shared by the report-parsing tests: locks held by a child process, and sources that
// deliver input in small pieces; temporary directories, fixtures and the log capture come
// from tests/support.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/records.h"
#include "support/temp_dir.h"
#include "util/stream.h"

namespace mmonit::testing {

// Shared with every test program (tests/support).
using test_support::LogCapture;
using test_support::ReadFixture;
using test_support::TempDir;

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
