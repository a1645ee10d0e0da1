// What the fuzz targets share: a failed invariant, a quiet logger, a scratch directory and
// a source that hands its input out in uneven pieces.
//
// Require()     — ends the run with a message on standard error when a condition is false,
//                 so libFuzzer records the input as a crash.
// QuietLog()    — sends every log record, DEBUG included, to /dev/null: the records are still
//                 formatted, which is code worth fuzzing, but nothing floods the terminal.
// TempDir       — a directory of its own under $TMPDIR (or /tmp), removed at normal exit
//                 (tests/support/temp_dir.h).
// PieceSource   — a ByteSource that returns 1, 2, 3, 5, 8, 13, 21 and 64 bytes in turn, so
//                 every buffer boundary of a reader is crossed at many offsets.
// Args()        — the input split at NUL bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/support/temp_dir.h"
#include "util/log.h"
#include "util/stream.h"
#include "util/strings.h"

namespace fuzz {

inline void Require(bool ok, std::string_view what, std::string_view input = {}) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!input.empty()) {
    const std::string shown = util::Quote(input.substr(0, 400));
    std::fprintf(stderr, "input: %s\n", shown.c_str());
  }
  std::abort();
}

inline void QuietLog() {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("open /dev/null");
    std::abort();
  }
  util::log::install(fd, -1, /*debug=*/true);
}

// The unit tests' temporary directory; header only, so it needs no test library here.
using test_support::TempDir;

class PieceSource final : public util::ByteSource {
 public:
  explicit PieceSource(std::string_view text) : rest_(text) {}
  util::Result<std::size_t> Read(std::span<char> buf) override {
    static constexpr std::array<std::size_t, 8> kSizes = {1, 2, 3, 5, 8, 13, 21, 64};
    const std::size_t want = kSizes[turn_++ % kSizes.size()];
    util::StringSource piece(rest_.substr(0, std::min(want, rest_.size())));
    auto n = piece.Read(buf);
    if (n) rest_.remove_prefix(*n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t turn_ = 0;
};

inline std::vector<std::string_view> Args(std::string_view input) {
  if (input.empty()) return {};
  return util::Split(input, '\0');
}

}  // namespace fuzz
