/*
 * Decodes, classifies, trims, splits, escapes and converts text without consulting the locale. The
 * trimming, quoting and JSON code steps through UTF-8 with one decoder, which reports width 1 for
 * a bad sequence, so that a loop moves on by a byte and tries again. Nothing here throws on
 * malformed text by design of its results: the decoder carries a validity flag, and the number and
 * Base64 parsers return an empty optional. Trimming and splitting return views into the caller's
 * text, which must outlive them.
 */
#include "util/strings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace util {

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Ranges of code points that are not printable although assigned or valid:
// C1 controls, format characters, separators other than the ASCII blank,
// private use and noncharacters. Unassigned code points are not tracked; the
// ones that matter for logs and messages (controls and invisible formatting)
// are all here.
struct Range {
  // Both ends belong to the range.
  char32_t lo, hi;
};
// U+E0100..U+E01EF (variation selectors) are marks and so printable.
constexpr std::array kNotPrintable = {
    Range{0x0080, 0x00A0},   Range{0x00AD, 0x00AD},   Range{0x0600, 0x0605},   Range{0x061C, 0x061C},
    Range{0x06DD, 0x06DD},   Range{0x070F, 0x070F},   Range{0x0890, 0x0891},   Range{0x08E2, 0x08E2},
    Range{0x1680, 0x1680},   Range{0x180E, 0x180E},   Range{0x2000, 0x200F},   Range{0x2028, 0x202F},
    Range{0x205F, 0x2064},   Range{0x2066, 0x206F},   Range{0x3000, 0x3000},   Range{0xD800, 0xF8FF},
    Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},   Range{0xFFFE, 0xFFFF},
    Range{0x110BD, 0x110BD}, Range{0x110CD, 0x110CD}, Range{0x13430, 0x1343F}, Range{0x1BCA0, 0x1BCA3},
    Range{0x1D173, 0x1D17A}, Range{0xE0000, 0xE00FF}, Range{0xE01F0, 0xE0FFF}, Range{0xF0000, 0x10FFFF},
};

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64: the six-bit value of a character, or -1 outside the alphabet. "=" gives -1
// too, so the decoder has to deal with fill before it calls this.
int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Writes exactly `digits` hex digits, highest first, with leading zeros; higher bits of v are
// dropped. For v = 0x1B and two digits, the shifts by 4 and 0 give "1" and "b".
void appendHex(std::string& out, char32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// White space other than the ASCII blank counts as not printable, so Quote() escapes a no-break
// space instead of showing it. U+FFFD lies in no range of the table and is printable.
bool isPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return r <= 0x10FFFF;
}

// The lead byte sets how many continuation bytes follow and the smallest value that length may
// carry; each continuation byte then adds six bits. E2 82 AC starts with 2, becomes 0x82, then
// 0x20AC. Empty input has width 0, so a loop that advances by the width must test for the end
// first.
Rune decodeRune(std::string_view s) {
  if (s.empty()) return {kInvalidRune, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t value;
  char32_t min;
  // C0 and C1 are left out because they could only start an overlong form, and lead bytes above F4
  // because they would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalidRune, 1, false};
  }
  if (s.size() < need + 1) return {kInvalidRune, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Width stays 1 even when earlier continuation bytes matched, so the byte that broke the
    // sequence is looked at again as a possible start.
    if ((b & 0xC0) != 0x80) return {kInvalidRune, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  // Catches what the byte pattern alone lets through: overlong forms (E0 80 80 gives 0, below
  // 0x800), surrogates (ED A0 80 gives U+D800) and values past the end (F4 90 80 80 gives
  // 0x110000).
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kInvalidRune, 1, false};
  }
  return {value, need + 1, true};
}

// Trims the front by decoding forwards, then the back by searching for the start of the last
// sequence. An invalid byte is not white space and stops the trimming at its end.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_prefix(1);
      continue;
    }
    const Rune r = decodeRune(s);
    if (!r.valid || !isSpaceRune(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      s.remove_suffix(1);
      continue;
    }
    // Find the start of the last UTF-8 sequence (at most four bytes back).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Rune r = decodeRune(s.substr(start));
    // The decoded sequence must reach exactly to the end. In C2 A0 80 the first two bytes are a
    // valid no-break space, but the stray 80 after it makes the width 2 instead of 3, and nothing
    // is cut.
    if (!r.valid || r.width != s.size() - start || !isSpaceRune(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    // May equal s.size() after a trailing separator; the next substr() is then empty but still in
    // range, so "a," gives "a" and "".
    start = pos + 1;
  }
}

std::optional<std::uint64_t> ParseWholeNumber(std::string_view text) {
  // Digits only: a sign, blanks or a unit would suggest a meaning nobody gives them.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leading zeros are fine ("007" is 7), but 18446744073709551616, one more than 64 bits hold,
  // sets ec and yields nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // A bad byte is written by its own value, such as \xff, while a genuine U+FFFD in the text
    // decodes as valid and is kept.
    if (!r.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const std::string_view bytes = s.substr(0, r.width);
    s.remove_prefix(r.width);
    // Tested before isPrintRune(), which accepts both characters and would let them through
    // unescaped.
    if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
      continue;
    }
    if (isPrintRune(r.value)) {
      out += bytes;
      continue;
    }
    switch (r.value) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r.value < 0x20 || r.value == 0x7F) {
      out += "\\x";
      appendHex(out, r.value, 2);
    } else if (r.value <= 0xFFFF) {
      out += "\\u";
      appendHex(out, r.value, 4);
    } else {
      out += "\\U";
      appendHex(out, r.value, 8);
    }
  }
  out += '"';
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // The exact output size, since a started group of three takes four characters: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, read out as four six-bit indexes: "Man" is 0x4D616E, which gives
    // 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The lone byte sits at the top of the 24 bits with zeros below it: "M" gives the indexes 19
    // and 16, so "TQ==".
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Decodes group by group and gives up at the first character that doesn't fit. An empty text, or
// one of line breaks alone, decodes to an empty string, which is not the same as no result.
std::optional<std::string> Base64Decode(std::string_view text) {
  // CR and LF may stand anywhere and are skipped; everything else must be
  // complete four-character groups, the last one filled with "=".
  // A copy without them is made only when there are any (a header value has none).
  std::string kept;
  // Views either the caller's text or `kept`, which is declared outside the block so that it lives
  // as long as this view.
  std::string_view clean = text;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    kept.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') kept += c;
    }
    clean = kept;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(clean[i + k]);
      if (c == '=') {
        // "=" is only allowed as fill at the very end: "xx==" or "xxx=".
        if (!last || k < 2) return std::nullopt;
        // After the first "=" the rest of the group must be fill as well, so "ab=c" is refused.
        for (int j = k; j < 4; ++j) {
          if (clean[i + j] != '=') return std::nullopt;
        }
        pad = 4 - k;
        break;
      }
      v[k] = b64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // The loop above stops at the fill and leaves these entries unset; they must be zero before
    // the bits are joined.
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    const std::uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    // Each "=" stands for one byte less: "TWE=" gives two bytes and "TQ==" one.
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    // Only bytes from 0x80 up get here. The text isn't empty, so the width is at least 1 and the
    // loop always advances.
    const Rune r = decodeRune(text);
    if (r.valid) {
      out.append(text.substr(0, r.width));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
    text.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

}  // namespace util
