// Text helpers shared by every subsystem.
//
// TrimSpace()     — removes white space (ASCII and Unicode) at both ends.
// Split()         — splits at every occurrence of a separator; n separators give n+1 pieces.
// decodeRune()    — decodes one UTF-8 sequence; invalid input yields kInvalidRune and width 1.
// isSpaceRune()   — Unicode white space.
// isPrintRune()   — printable as itself (letters, marks, numbers, punctuation, symbols, ASCII space).
// Quote()         — a text in double quotes with backslash escapes (the %q form of messages and logs).
// ParseWholeNumber() — plain decimal digits as an unsigned number; nothing for a sign, blanks,
//                   a unit, an empty text or a value too large.
// Base64Encode()  — standard alphabet with "=" fill.
// Base64Decode()  — strict standard Base64: complete groups, "=" fill, CR and LF skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// JsonString() — a text as a JSON string, quotes included: `"` and `\` escaped, control characters
// as \n, \t... or \u00XX, UTF-8 kept as it is, and each byte that is not part of valid UTF-8 as
// U+FFFD, so that the output is always valid JSON.
std::string JsonString(std::string_view text);

inline constexpr char32_t kInvalidRune = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;
  bool valid;
};

std::string_view TrimSpace(std::string_view s);
std::vector<std::string_view> Split(std::string_view s, char sep);

Rune decodeRune(std::string_view s);
bool isSpaceRune(char32_t r);
bool isPrintRune(char32_t r);

std::string Quote(std::string_view s);
std::optional<std::uint64_t> ParseWholeNumber(std::string_view text);

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace util
