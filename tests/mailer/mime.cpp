/*
 * Takes composed messages apart so that a test can compare what a reader gets with what was put
 * in. A header field goes through FieldLines(), DecodeWords() and Joined() in that order, a body
 * straight to QuotedPrintableDecode(), and bytes from a transcript through Undotted() first. No
 * state is kept between calls, and the two decoders give up with nullopt on malformed input
 * instead of repairing it.
 */
#include "mime.h"

#include <regex>

#include "util/strings.h"

namespace mailer_test {

std::string Undotted(std::string_view data) {
  std::string out;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t end = data.find("\r\n", at);
    end = end == std::string_view::npos ? data.size() : end + 2;
    std::string_view line = data.substr(at, end - at);
    at = end;
    // This must come before the dot is removed: ".\r\n" ends the data, while "..\r\n" is a body
    // line holding one dot.
    if (line == ".\r\n") break;
    if (line.starts_with('.')) line.remove_prefix(1);
    out += line;
  }
  return out;
}

std::vector<std::string> FieldLines(std::string_view message, std::string_view name) {
  const std::string_view head = message.substr(0, message.find("\r\n\r\n"));
  std::vector<std::string> lines;
  bool inField = false;
  for (std::string_view line : util::Split(head, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool continuation = line.starts_with(' ') || line.starts_with('\t');
    // A continuation line leaves the flag alone and so belongs to the field above it. The colon in
    // the comparison keeps a name from matching a longer one.
    if (!continuation) inField = line.starts_with(std::string(name) + ":");
    if (inField) lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::vector<std::string>> DecodeWords(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  const std::regex word("=\\?UTF-8\\?B\\?([A-Za-z0-9+/]*=*)\\?=");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(": ");
    if (i == 0 && colon == std::string_view::npos) return std::nullopt;
    const std::string text(line.substr(i == 0 ? colon + 2 : 1));
    std::smatch m;
    // The whole line must match, so two words on a line or a stray blank are refused.
    if (!std::regex_match(text, m, word)) return std::nullopt;
    auto bytes = util::Base64Decode(m[1].str());
    if (!bytes) return std::nullopt;
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += w;
  return out;
}

std::optional<std::string> QuotedPrintableDecode(std::string_view text) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    const bool broken = end != std::string_view::npos;
    const std::string_view line = text.substr(at, (broken ? end : text.size()) - at);
    at = broken ? end + 2 : text.size();
    if (line.size() > 76) return std::nullopt;
    // Looks at the line before decoding, so "=20" at its end passes and a bare blank does not.
    if (line.ends_with(' ') || line.ends_with('\t')) return std::nullopt;
    bool soft = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char ch = line[i];
      if (ch == '=') {
        if (i + 1 == line.size()) {
          soft = true;
          break;
        }
        // The length is tested before the digits are read. For "=C3" the value is 12 * 16 + 3 =
        // 195.
        if (i + 2 >= line.size() || hex(line[i + 1]) < 0 || hex(line[i + 2]) < 0) return std::nullopt;
        out += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
        i += 2;
      } else if ((ch >= 33 && ch <= 126) || ch == ' ' || ch == '\t') {
        out += ch;
      } else {
        return std::nullopt;
      }
    }
    // A soft break joins its line to the next one, and a text that ends without CR LF gains none.
    if (broken && !soft) out += "\r\n";
    if (soft && !broken) return std::nullopt;  // a soft break ends a line; text can't end in one
  }
  return out;
}

}  // namespace mailer_test
