// The one foreign character set a status report may be declared in, and the hook through
// which the XML reader asks for it.
//
// openCharset()  — the rest of the input as UTF-8 for the exact label "ISO-8859-1";
//                  any other label fails with "unknown charset: <label>".
// Latin1Source   — ISO-8859-1 bytes of another source as UTF-8, each byte becoming the code
//                  point of the same value.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "util/error.h"
#include "util/stream.h"

namespace mmonit {

class Latin1Source final : public util::ByteSource {
 public:
  explicit Latin1Source(util::ByteSource& inner) : inner_(inner) {}
  util::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  util::ByteSource& inner_;
  std::array<char, 4096> raw_{};
  std::size_t pos_ = 0;   // next unconverted byte in raw_
  std::size_t end_ = 0;   // bytes held in raw_
  int pendingTail_ = -1;  // second byte of a sequence that did not fit, or -1
};

// The returned source reads from `input`, which must outlive it.
util::Result<std::unique_ptr<util::ByteSource>> openCharset(std::string_view label, util::ByteSource& input);

}  // namespace mmonit
