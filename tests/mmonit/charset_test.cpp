// The ISO-8859-1 conversion behind the character-set hook.
#include "mmonit/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "mmonit/test_support.h"

namespace mmonit {
namespace {

// Reads until the source reports its end with a length of zero and returns all bytes collected. An
// error also ends the loop, but marks the test as failed.
std::string drain(util::ByteSource& src, std::size_t bufSize) {
  std::string out;
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = src.Read(std::span<char>(buf.data(), buf.size()));
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(Charset, EveryByteBecomesTheCodePointOfItsValue) {
  std::string latin1;
  for (int b = 0; b < 256; ++b) latin1 += static_cast<char>(b);
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    if (b < 0x80) {
      expected += static_cast<char>(b);
    } else {
      // Two bytes carry the value: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
      expected += static_cast<char>(0xC0 | (b >> 6));
      expected += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  // Output buffers of one byte split every two-byte sequence; inputs of one byte give
  // nothing to read ahead.
  for (std::size_t inStep : {1u, 3u, 1000u}) {
    for (std::size_t outSize : {1u, 2u, 5u, 4096u}) {
      SCOPED_TRACE(std::to_string(inStep) + "/" + std::to_string(outSize));
      testing::TrickleSource in(latin1, inStep);
      auto src = openCharset("ISO-8859-1", in);
      ASSERT_TRUE(src);
      EXPECT_EQ(drain(**src, outSize), expected);
    }
  }
}

// Labels are compared with their case, and aliases are refused too; the error repeats the label as
// given.
TEST(Charset, OnlyTheExactLabelIsKnown) {
  util::StringSource in("x");
  for (const char* label : {"iso-8859-1", "ISO8859-1", "ISO-8859-15", "latin1", "UTF-16", "US-ASCII", ""}) {
    auto src = openCharset(label, in);
    ASSERT_FALSE(src) << label;
    EXPECT_EQ(src.error().text, std::string("unknown charset: ") + label);
  }
}

TEST(Charset, ReadErrorsPassThrough) {
  // This source hands out its text first and fails on the read after that.
  testing::FailingSource in("\xE9");
  Latin1Source src(in);
  std::string buf(8, '\0');
  auto first = src.Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_TRUE(first);
  // The byte that arrived before the failure is converted and delivered; the error waits for the
  // next read and keeps its text.
  EXPECT_EQ(buf.substr(0, *first), "\xC3\xA9");
  auto second = src.Read(std::span<char>(buf.data(), buf.size()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "connection reset");
}

}  // namespace
}  // namespace mmonit
