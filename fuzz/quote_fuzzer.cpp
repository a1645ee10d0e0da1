// The quoting of texts in messages and log lines: util::Quote must give valid UTF-8 with no
// raw control byte that reads back to exactly the input; util::log::formatValue must either
// leave a harmless text alone or quote it; a log record must stay one line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/log.h"
#include "util/strings.h"

namespace {

// Checks three layers of text output against one input: the quoted form, the log value that may
// use it, and the full record built from such values. The quoted form is proved reversible by a
// small reader written here, independent of the code under test, which turns each escape back into
// bytes and rejects unfamiliar ones. The log value is then compared with that quoted form, and
// only a text left bare is examined character by character. The functions share no state.
bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const util::Rune r = util::decodeRune(s);
    // Stopping here means the width of a failed decode is never used to advance.
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    // Where char is signed, the bytes of multi-byte characters are negative and would pass for
    // control bytes without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Packs a code point into one to four bytes, six bits in each byte after the first: 0x20AC becomes
// E2 82 AC.
void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Accepts lower-case digits only, so an escape written in upper case fails the round trip. Eight
// digits fill the 32 bits exactly, and nothing is shifted out.
std::optional<char32_t> hex(std::string_view s) {
  char32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<char32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<char32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return v;
}

// Reads a quoted text back: the escapes that Quote writes and nothing else.
std::optional<std::string> unquote(std::string_view q) {
  // The length test keeps a lone quote, which is both first and last character, from counting as a
  // pair.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const char c = q.front();
    q.remove_prefix(1);
    if (c == '"') return std::nullopt;  // a bare quote would end the text early
    if (c != '\\') {
      out += c;
      continue;
    }
    if (q.empty()) return std::nullopt;
    const char e = q.front();
    q.remove_prefix(1);
    std::size_t digits = 0;
    switch (e) {
      case '"':
      // Here continue goes on to the next character of the text, while the break of the numeric
      // escapes leads to the digits below the switch.
      case '\\': out += e; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (q.size() < digits) return std::nullopt;
    const auto v = hex(q.substr(0, digits));
    q.remove_prefix(digits);
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      appendUtf8(out, *v);
    }
  }
  return out;
}

void checkQuote(std::string_view input) {
  const std::string q = util::Quote(input);
  fuzz::Require(validUtf8(q), "a quoted text is valid UTF-8", input);
  fuzz::Require(!hasControlByte(q), "a quoted text holds no control byte", input);
  const auto back = unquote(q);
  fuzz::Require(back && *back == input, "a quoted text reads back to the input", input);
}

void checkFormatValue(std::string_view input) {
  const std::string v = util::log::formatValue(input);
  fuzz::Require(validUtf8(v), "a log value is valid UTF-8", input);
  // The quoted form needs no more checks, since checkQuote has already run on the same input.
  if (v == util::Quote(input)) return;
  fuzz::Require(v == input, "a log value is the text itself or its quoted form", input);
  // Left bare: nothing that could end the value or the line, or hide in it.
  fuzz::Require(!v.empty(), "an empty value is quoted", input);
  for (std::string_view rest = v; !rest.empty();) {
    const util::Rune r = util::decodeRune(rest);
    rest.remove_prefix(r.width);
    fuzz::Require(r.value >= 0x20 && r.value != ' ' && r.value != '=' && r.value != '"',
                  "a bare value has no blank, '=', '\"' or control character", input);
    if (r.value >= 0x80) {
      fuzz::Require(util::isPrintRune(r.value) && !util::isSpaceRune(r.value),
                    "a bare value has only printable non-space characters", input);
    }
  }
}

// Splits at the first NUL, so "ab", NUL, "cd" gives message "ab" and value "cd"; without a NUL the
// whole input is the message and the value is empty. The value also serves as a key, so both sides
// of a field get arbitrary text.
void checkRecord(std::string_view input) {
  const auto nul = input.find('\0');
  const std::string_view msg = input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const std::string line = util::log::formatRecord(std::chrono::system_clock::time_point{}, util::log::Level::Warn, msg,
                                                   {{"error", value}, {value, std::int64_t{-1}}, {"n", 42}});
  // The first newline must also be the last byte, which rules out one inside the message, a key or
  // a value.
  fuzz::Require(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                "a log record is exactly one line", input);
  fuzz::Require(line.find('\r') == std::string::npos, "a log record holds no carriage return", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuote(input);
  checkFormatValue(input);
  checkRecord(input);
  return 0;
}
