// Byte streams that a consumer pulls from (the request body, a test's fixed text).
//
// ByteSource   — Read() fills up to buf.size() bytes; 0 means end of input.
// StringSource — a source over text held in memory.
// LimitedSource— passes at most `limit` bytes of another source, then reports end of input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "util/error.h"

namespace util {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string_view text) : rest_(text) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

class LimitedSource final : public ByteSource {
 public:
  LimitedSource(ByteSource& inner, std::size_t limit) : inner_(inner), left_(limit) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return std::size_t{0};
    auto n = inner_.Read(buf.first(std::min(buf.size(), left_)));
    if (!n) return n;
    left_ -= *n;
    return n;
  }

 private:
  ByteSource& inner_;
  std::size_t left_;
};

}  // namespace util
