/*
 * Parses the report's numbers through two templates, one for integers and one for floating point,
 * on top of std::from_chars. Both trim the text, drop an acceptable plus sign, convert, and then
 * insist that the whole text was used. Errors quote the text as it came, before trimming.
 */
#include "mmonit/numbers.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "util/strings.h"

namespace mmonit {

namespace {

util::Error numberError(std::string_view text, std::string_view kind, std::errc ec) {
  return util::Error{"parsing " + util::Quote(text) + " as " + std::string(kind) + ": " +
                     (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")};
}

template <class T>
util::Result<T> parseInteger(std::string_view text, std::string_view kind) {
  if (text.empty()) return T{0};
  std::string_view s = util::TrimSpace(text);
  // Unsigned kinds skip this step, so their "+5" reaches from_chars, which refuses the sign.
  if constexpr (std::is_signed_v<T>) {
    // from_chars takes "-" but not "+"; "+-1" stays invalid because the rest is checked again.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (s.empty()) return std::unexpected(numberError(text, kind, std::errc::invalid_argument));
  if (ec != std::errc()) return std::unexpected(numberError(text, kind, ec));
  // from_chars stops at the first character it can't use: "12abc" yields 12 without an error, and
  // only this test rejects it.
  if (ptr != s.data() + s.size()) return std::unexpected(numberError(text, kind, std::errc::invalid_argument));
  return value;
}

template <class T>
util::Result<T> parseFloating(std::string_view text, std::string_view kind) {
  if (text.empty()) return T{0};
  std::string_view s = util::TrimSpace(text);
  // "+-1" and "++1" keep their plus sign, so that from_chars refuses them instead of reading what
  // follows.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(numberError(text, kind, std::errc::invalid_argument));
  const char* end = s.data() + s.size();
  T value{};
  auto [ptr, ec] = std::from_chars(s.data(), end, value, std::chars_format::general);
  // Requiring ptr == end leaves an out-of-range number with trailing text an error.
  if (ec == std::errc::result_out_of_range && ptr == end) {
    // from_chars reports underflow as out of range too; a value too small for the kind is
    // rounded to it (down to zero), only one too large is refused.
    long double wide = 0;
    const auto r = std::from_chars(s.data(), end, wide, std::chars_format::general);
    // As a float, 1e-50 is read as long double and rounds to 0, while 1e39 exceeds the float
    // maximum of about 3.4e38 and stays out of range. This depends on long double reaching further
    // than T; where it doesn't, underflow remains an error.
    if (r.ec == std::errc() && std::fabs(wide) < static_cast<long double>(std::numeric_limits<T>::max())) {
      value = static_cast<T>(wide);
      ec = std::errc();
    }
  }
  if (ec != std::errc()) return std::unexpected(numberError(text, kind, ec));
  if (ptr != end) return std::unexpected(numberError(text, kind, std::errc::invalid_argument));
  return value;
}

}  // namespace

// The second argument is only the kind's name in error messages; the template argument sets the
// range.
util::Result<std::int64_t> parseInt64(std::string_view text) { return parseInteger<std::int64_t>(text, "int"); }
util::Result<std::uint64_t> parseUint64(std::string_view text) { return parseInteger<std::uint64_t>(text, "uint"); }
util::Result<std::uint32_t> parseUint32(std::string_view text) { return parseInteger<std::uint32_t>(text, "uint32"); }
util::Result<float> parseFloat32(std::string_view text) { return parseFloating<float>(text, "float"); }
util::Result<double> parseFloat64(std::string_view text) { return parseFloating<double>(text, "double"); }

}  // namespace mmonit
