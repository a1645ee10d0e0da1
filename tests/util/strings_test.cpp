#include "util/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {
namespace {

using namespace std::string_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeThePercentQForm) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\x01\x1b\x1f"s, R"("\x01\x1b\x1f")"},
      {"nul\0byte"s, R"("nul\x00byte")"},
      {"del\x7f", R"("del\x7f")"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong
      // form, an encoded surrogate and a byte that never starts a sequence.
      {"a\x80z", R"("a\x80z")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xff", R"("\xff")"},
      // Printable non-ASCII stays as it is, U+FFFD written out included.
      {"Grüße, 日本, ☃, 😀, \xef\xbf\xbd", "\"Grüße, 日本, ☃, 😀, \xef\xbf\xbd\""},
      // Variation selector of the supplement: a mark, printable.
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      // Non-printable runes: C1 control, non-breaking space, soft hyphen, zero-width
      // space, line separator, byte order mark, private use.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      // Above U+FFFF: a musical format control, a language tag, supplementary private use.
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

struct TrimCase {
  std::string in;
  std::string want;
};

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEnds) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\tx\r\n", "x"},
      // NEL, NBSP, ogham space, en quad, hair space, line and paragraph separators,
      // narrow NBSP, medium mathematical space, ideographic space.
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9", "x"},
      {"\xe2\x80\xaf\xe2\x81\x9fy\xe3\x80\x80", "y"},
      // Not white space: zero-width space and the byte order mark stay.
      {"\xe2\x80\x8bz\xef\xbb\xbf", "\xe2\x80\x8bz\xef\xbb\xbf"},
      // Invalid UTF-8 at an end stops the trimming, even a stray NBSP tail byte.
      {" \xa0 q \xc2", "\xa0 q \xc2"},
      {"inner  space\u3000kept", "inner  space\u3000kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(Split, GivesOnePieceMoreThanSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("", ','), V({""}));
  EXPECT_EQ(Split("a", ','), V({"a"}));
  EXPECT_EQ(Split("a,b,c", ','), V({"a", "b", "c"}));
  EXPECT_EQ(Split(",a,,", ','), V({"", "a", "", ""}));
  EXPECT_EQ(Split("user:pa:ss", ':'), V({"user", "pa", "ss"}));
}

struct DecodeCase {
  std::string in;
  std::optional<std::string> want;
};

TEST(Base64Decode, IsStrictAboutGroupsAndFill) {
  const std::vector<DecodeCase> cases = {
      {"dXNlcjpwYXNz", "user:pass"},
      {"", ""},
      {"dQ==", "u"},
      {"dXM=", "us"},
      // Line breaks may stand anywhere, even inside the fill.
      {"dXNl\r\ncjpw\nYXNz", "user:pass"},
      {"dQ=\r\n=", "u"},
      {"\r\n", ""},
      // Bits left over in the last group need not be zero.
      {"dR==", "u"},
      {"dXN=", "us"},
      // Bytes that are not UTF-8 come through as they are.
      {"/+8A", "\xff\xef\x00"s},
      // Missing fill, fill in the middle, text after the fill, too much fill.
      {"dXNlcjpwYXM", std::nullopt},
      {"dQ", std::nullopt},
      {"dQ=", std::nullopt},
      {"dQ==dQ==", std::nullopt},
      {"dXM=dXNl", std::nullopt},
      {"dQ==x", std::nullopt},
      {"d===", std::nullopt},
      {"====", std::nullopt},
      {"dQ=a", std::nullopt},
      // Characters outside the standard alphabet, blanks and tabs included.
      {"dXNl cjpw", std::nullopt},
      {" dXNlcjpwYXNz", std::nullopt},
      {"dXNl\tcjpw", std::nullopt},
      {"dXNl-jpw", std::nullopt},
      {"dXNl_jpw", std::nullopt},
      {"dXNl\xc3\xa9jp", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Decode(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

TEST(Base64Encode, UsesFillAndRoundTrips) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("u"), "dQ==");
  EXPECT_EQ(Base64Encode("us"), "dXM=");
  EXPECT_EQ(Base64Encode("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");

  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(0, len) + all.substr(all.size() - len % 7);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes) << "length " << bytes.size();
  }
}

}  // namespace
}  // namespace util
