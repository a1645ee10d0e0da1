#include "util/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "util/fd.h"
#include "util/strings.h"
#include "util/sys.h"
#include "util/time.h"

namespace util::log {

namespace {

struct Sink {
  std::mutex mu;
  int fileFd = -1;
  int secondFd = -1;
  bool installed = false;
  UniqueFd ownFile;  // fileFd when the logger opened it from `path` (InstallFile)
  std::string path;
};

Sink& theSink() {
  static Sink sink;
  return sink;
}

std::atomic<int> gThreshold{static_cast<int>(Level::Info)};

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // DEL alone does not force quoting; inside a quoted value it becomes \x7f.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    const Rune r = decodeRune(s);
    if (!r.valid || isSpaceRune(r.value) || !isPrintRune(r.value)) return true;
    s.remove_prefix(r.width);
  }
  return false;
}

// Writes the whole buffer; a short write is continued, an error drops the rest.
bool writeOut(int fd, std::string_view data) { return sys::writeAll(fd, data).has_value(); }

void emit(const std::string& line) {
  Sink& sink = theSink();
  std::lock_guard lock(sink.mu);
  if (!sink.installed) {
    writeOut(STDERR_FILENO, line);
    return;
  }
  // The file comes first; a line the file refused is not shown on the second output
  // either, so both carry the same lines in the same order.
  if (!writeOut(sink.fileFd, line)) return;
  if (sink.secondFd >= 0) writeOut(sink.secondFd, line);
}

}  // namespace

std::string formatValue(std::string_view text) { return needsQuoting(text) ? Quote(text) : std::string(text); }

std::string formatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Attrs attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += formatLogTime(t);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += formatValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += formatValue(a.key);
    line += '=';
    if (const auto* text = std::get_if<std::string_view>(&a.value)) {
      line += formatValue(*text);
    } else {
      line += std::to_string(std::get<std::int64_t>(a.value));
    }
  }
  line += '\n';
  return line;
}

bool enabled(Level level) { return static_cast<int>(level) >= gThreshold.load(std::memory_order_relaxed); }

void Write(Level level, std::string_view msg, Attrs attrs) {
  if (!enabled(level)) return;
  emit(formatRecord(std::chrono::system_clock::now(), level, msg, attrs));
}

void Classic(std::string_view msg) {
  {
    Sink& sink = theSink();
    std::lock_guard lock(sink.mu);
    if (!sink.installed) {
      std::string line = formatClassicTime(std::chrono::system_clock::now());
      line += ' ';
      line += msg;
      if (line.empty() || line.back() != '\n') line += '\n';
      writeOut(STDERR_FILENO, line);
      return;
    }
  }
  // Once the structured logger is in place, classic messages become INFO records;
  // a trailing line feed of the classic form is not part of the message.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  Write(Level::Info, msg, {});
}

namespace {

Result<UniqueFd> openLogFile(const std::string& path) {
  return sys::Open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

// Makes `fileFd` the file output; the descriptor the logger owned before, if any, is handed
// back so that it is closed outside the lock.
UniqueFd setFile(Sink& sink, int fileFd, UniqueFd own, std::string path) {
  UniqueFd previous = std::move(sink.ownFile);
  sink.fileFd = fileFd;
  sink.ownFile = std::move(own);
  sink.path = std::move(path);
  return previous;
}

void setOutputs(int fileFd, UniqueFd own, std::string path, int secondFd, bool debug) {
  UniqueFd previous;  // closed on return, outside the lock
  {
    Sink& sink = theSink();
    std::lock_guard lock(sink.mu);
    previous = setFile(sink, fileFd, std::move(own), std::move(path));
    sink.secondFd = secondFd;
    sink.installed = true;
    gThreshold.store(static_cast<int>(debug ? Level::Debug : Level::Info), std::memory_order_relaxed);
  }
}

}  // namespace

void install(int fileFd, int secondFd, bool debug) { setOutputs(fileFd, UniqueFd(), std::string(), secondFd, debug); }

Status InstallFile(const std::string& path, int secondFd, bool debug) {
  TRY(UniqueFd fd, openLogFile(path));
  const int raw = fd.get();
  setOutputs(raw, std::move(fd), path, secondFd, debug);
  return {};
}

Status Reopen() {
  Sink& sink = theSink();
  std::string path;
  {
    std::lock_guard lock(sink.mu);
    path = sink.path;
  }
  if (path.empty()) return Fail("the log was not opened from a path; there is nothing to reopen");
  // Opened outside the lock, so that lines of other threads are not held up by the open.
  TRY(UniqueFd fd, openLogFile(path));
  UniqueFd previous;
  {
    std::lock_guard lock(sink.mu);
    // Installed anew while the file was being opened: that choice stands.
    if (sink.path != path) return {};
    const int raw = fd.get();
    previous = setFile(sink, raw, std::move(fd), std::move(path));
  }
  return {};  // `previous` is closed here, after the swap and outside the lock
}

}  // namespace util::log
