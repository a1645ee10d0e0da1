#include "mmonit/charset.h"

#include <string>

namespace mmonit {

util::Result<std::size_t> Latin1Source::Read(std::span<char> buf) {
  std::size_t out = 0;
  if (buf.empty()) return out;
  if (pendingTail_ >= 0) {
    buf[out++] = static_cast<char>(pendingTail_);
    pendingTail_ = -1;
  }
  while (out < buf.size()) {
    if (pos_ == end_) {
      // Hand over what is converted before blocking on the next read.
      if (out > 0) break;
      TRY(const std::size_t n, inner_.Read(raw_));
      if (n == 0) break;
      pos_ = 0;
      end_ = n;
    }
    const auto b = static_cast<unsigned char>(raw_[pos_++]);
    if (b < 0x80) {
      buf[out++] = static_cast<char>(b);
      continue;
    }
    const auto lead = static_cast<char>(0xC0 | (b >> 6));
    const auto tail = static_cast<char>(0x80 | (b & 0x3F));
    buf[out++] = lead;
    if (out < buf.size()) {
      buf[out++] = tail;
    } else {
      pendingTail_ = static_cast<unsigned char>(tail);
    }
  }
  return out;
}

util::Result<std::unique_ptr<util::ByteSource>> openCharset(std::string_view label, util::ByteSource& input) {
  // Only the label exactly as the agent writes it; other spellings of the same set are
  // refused like any unknown set.
  if (label == "ISO-8859-1") return std::make_unique<Latin1Source>(input);
  return util::Fail("unknown charset: " + std::string(label));
}

}  // namespace mmonit
