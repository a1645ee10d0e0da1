// The one structured logger of the process: text lines "time=... level=... msg=..." with
// key=value attributes in call order, written whole under one lock.
//
// Debug()/Info()/Warn()/Error() — write one record at that level with its attributes.
// Classic()       — a fatal start-up message: to standard error with a date prefix before
//                   install(), as an INFO record after it.
// install()       — sends records to a file descriptor (then a second one, standard output
//                   in production) with the INFO or DEBUG threshold.
// InstallFile()   — the same with a file the logger opens itself from a path (appended,
//                   created 0600); the error text is "open PATH: reason".
// Reopen()        — opens that path again and writes every later line to the file now there
//                   (after the old file was rotated away); the old descriptor is closed.
// formatRecord()  — the line for one record, without writing it.
// formatValue()   — a text value, quoted only when it needs quoting.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace util::log {

enum class Level { Debug, Info, Warn, Error };

// One attribute. Texts are borrowed: an attribute lives only for the call it is given to.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string_view(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(std::string_view(e.text)) {}
  template <std::integral I>
  Attr(std::string_view k, I v) : key(k), value(static_cast<std::int64_t>(v)) {}

  std::string_view key;
  std::variant<std::string_view, std::int64_t> value;
};

using Attrs = std::initializer_list<Attr>;

void Write(Level level, std::string_view msg, Attrs attrs);
inline void Debug(std::string_view msg, Attrs attrs = {}) { Write(Level::Debug, msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Write(Level::Info, msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Write(Level::Warn, msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Write(Level::Error, msg, attrs); }

void Classic(std::string_view msg);

// fileFd receives every line first; secondFd (may be -1) gets the same line only when
// the write to fileFd succeeded. Neither descriptor is closed by the logger; a file that
// InstallFile opened is closed once another one takes its place.
void install(int fileFd, int secondFd, bool debug);

// The file is opened for writing only, appended to and never truncated, created with mode
// 0600 when absent, and not inherited by programs the process runs. On failure nothing
// changes: lines keep going where they went before.
Status InstallFile(const std::string& path, int secondFd, bool debug);

// Safe while other threads log: the new descriptor takes over between two lines, so each
// line is whole in the old file or in the new one. On failure the old file stays in use.
Status Reopen();

bool enabled(Level level);

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Attrs attrs);
std::string formatValue(std::string_view text);

}  // namespace util::log
