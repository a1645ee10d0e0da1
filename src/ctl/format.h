// How trelvikctl shows things: tables for people, JSON for programs, times both ways. No
// colour and no terminal codes anywhere, so the output reads the same in a pipe, a file or a
// terminal (and NO_COLOR is kept without being asked).
//
// JsonString()   — util's (util/strings.h): every text as valid JSON.
// Table          — rows under a header, each column as wide as its widest cell (counted in
//                  characters, not bytes), two spaces between columns, no blanks at line ends.
//                  A cell's line breaks and other control characters are shown as spaces.
// TimeText()     — a time in the local zone, "2026-12-14 09:29:21 CET".
// Rfc3339()      — the same as RFC 3339 with the zone's offset, "2026-12-14T09:29:21+01:00".
// SpanText()     — a length of time for people: "45 s", "12 min", "2 h 5 min", "3 d 4 h".
// WhenText()     — TimeText() with how long ago or how soon: "... (5 min ago)", "... (in 2 h)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/strings.h"

namespace ctl {

using util::JsonString;

class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }
  std::string render(std::string_view indent = "") const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

std::string TimeText(std::uint64_t seconds);
std::string Rfc3339(std::uint64_t seconds);
std::string SpanText(std::uint64_t seconds);
std::string WhenText(std::uint64_t seconds, std::uint64_t now);

}  // namespace ctl
