/*
 * Turns table rows and times given in seconds into text. Table::render works on a copy of the
 * header and rows: it cleans the cells first, then measures them, then lays out the lines, so
 * widths match what is printed. Rfc3339 and TimeText convert through util::ToLocal, and WhenText
 * joins TimeText with SpanText.
 */
#include "ctl/format.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/strings.h"
#include "util/time.h"

namespace ctl {

namespace {

// A cell as one line of printable text.
std::string cellText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative there and
  // turn into spaces.
  for (const char ch : text) out += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? ' ' : ch;
  return out;
}

// Characters, as a terminal shows them one column each (bytes of bad UTF-8 one each too).
std::size_t widthOf(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(util::decodeRune(text).width);
    ++n;
  }
  return n;
}

std::string offsetText(long seconds, bool colon) {
  const char sign = seconds < 0 ? '-' : '+';
  // Dividing the magnitude keeps the sign out of the digits: -12600 gives "-0330", or "-03:30"
  // with the colon.
  const long a = seconds < 0 ? -seconds : seconds;
  return fmt::format("{}{:02}{}{:02}", sign, a / 3600, colon ? ":" : "", a / 60 % 60);
}

}  // namespace

std::string Table::render(std::string_view indent) const {
  std::vector<std::vector<std::string>> all;
  all.reserve(rows_.size() + 1);
  all.push_back(header_);
  for (const auto& row : rows_) all.push_back(row);
  std::size_t columns = 0;
  for (auto& row : all) {
    for (std::string& cell : row) cell = cellText(cell);
    // Rows may be shorter or longer than the header, so the longest one sets the column count.
    columns = std::max(columns, row.size());
  }
  std::vector<std::size_t> widths(columns, 0);
  for (const auto& row : all) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], widthOf(row[i]));
  }
  std::string out;
  for (const auto& row : all) {
    std::string line(indent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += "  ";
      line += row[i];
      // The last cell gets no padding; the subtraction can't wrap, since widths[i] is the column's
      // maximum.
      if (i + 1 < row.size()) line.append(widths[i] - widthOf(row[i]), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }
  return out;
}

std::string TimeText(std::uint64_t seconds) {
  const util::LocalTime t = util::ToLocal(static_cast<std::int64_t>(seconds));
  std::string zone = t.zone.empty() ? offsetText(t.offsetSeconds, false) : t.zone;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     zone);
}

std::string Rfc3339(std::uint64_t seconds) {
  const util::LocalTime t = util::ToLocal(static_cast<std::int64_t>(seconds));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     t.offsetSeconds == 0 ? std::string("Z") : offsetText(t.offsetSeconds, true));
}

// Smaller units are cut off, not rounded: 119 gives "1 min", and 3659 gives "1 h" because its
// minutes are zero.
std::string SpanText(std::uint64_t s) {
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min", s / 60);
  if (s < 86400)
    return s % 3600 / 60 == 0 ? fmt::format("{} h", s / 3600) : fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  return s % 86400 / 3600 == 0 ? fmt::format("{} d", s / 86400) : fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

std::string WhenText(std::uint64_t seconds, std::uint64_t now) {
  // The comparison comes first because the unsigned difference would wrap for a future time; equal
  // times give "0 s ago".
  if (seconds <= now) return fmt::format("{} ({} ago)", TimeText(seconds), SpanText(now - seconds));
  return fmt::format("{} (in {})", TimeText(seconds), SpanText(seconds - now));
}

}  // namespace ctl
