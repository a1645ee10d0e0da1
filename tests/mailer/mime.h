// How a reader takes a message apart, for the mailer tests: written strictly from the rules of
// RFC 5322 and RFC 2045/2047, apart from the mailer's own code, so that a fault in the writer
// does not hide behind the same fault in the reader.
//
// Undotted()           — the message in a transcript's DATA bytes: transparency dots removed,
//                        the end-of-data line dropped.
// FieldLines()         — one header field's lines, its first line and its continuation lines,
//                        without their line ends; empty when the header has no such field.
// DecodeWords()        — a field of "=?UTF-8?B?...?=" words, one on each line after the name,
//                        each decoded; nullopt when a line holds anything else.
// Joined()             — decoded words as the text they stand for (RFC 2047 6.2: the white
//                        space between two encoded words is no part of it).
// QuotedPrintableDecode() — RFC 2045 6.7; nullopt for a line over 76 characters, a byte other
//                        than printable ASCII, space and tab, a space or tab ending a line, a
//                        CR or LF that is not part of a CR LF, or "=" followed by anything but
//                        two upper-case hex digits or the line end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailer_test {

std::string Undotted(std::string_view data);
std::vector<std::string> FieldLines(std::string_view message, std::string_view name);
std::optional<std::vector<std::string>> DecodeWords(const std::vector<std::string>& lines);
std::string Joined(const std::vector<std::string>& words);
std::optional<std::string> QuotedPrintableDecode(std::string_view text);

}  // namespace mailer_test
