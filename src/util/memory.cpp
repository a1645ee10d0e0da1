#include "util/memory.h"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/sys.h"

namespace util {

namespace {

// One mapping of /proc/self/smaps: its range, whether it maps a file (a non-zero inode),
// whether it may be written, and whether any of its pages has been copied on write.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool file = false;
  bool writable = false;
  bool copied = false;
};

// "START-END PERMS OFFSET DEV INODE [PATH]", the line that begins each mapping.
bool readHeader(std::string_view line, Mapping& m) {
  std::string_view fields[5];
  for (auto& f : fields) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    const auto space = line.find(' ');
    f = line.substr(0, space);
    if (f.empty()) return false;
    line.remove_prefix(space == std::string_view::npos ? line.size() : space);
  }
  const auto dash = fields[0].find('-');
  if (dash == std::string_view::npos || fields[1].size() < 4) return false;
  const std::string_view from = fields[0].substr(0, dash), to = fields[0].substr(dash + 1);
  m = Mapping{};
  if (std::from_chars(from.data(), from.data() + from.size(), m.start, 16).ec != std::errc() ||
      std::from_chars(to.data(), to.data() + to.size(), m.end, 16).ec != std::errc() || m.end <= m.start) {
    return false;
  }
  m.file = fields[4] != "0";
  m.writable = fields[1][1] == 'w';
  return true;
}

void dropIfClean(const Mapping& m) {
  if (m.end == 0 || !m.file || m.writable || m.copied) return;
  (void)sys::DropPages(reinterpret_cast<void*>(m.start), m.end - m.start);
}

}  // namespace

Status DropCleanFilePages() {
  TRY(auto fd, sys::Open("/proc/self/smaps", O_RDONLY | O_CLOEXEC));
  std::string smaps;
  char buf[16384];
  for (;;) {
    TRY(const std::size_t n, sys::Read(fd.get(), buf, "/proc/self/smaps"));
    if (n == 0) break;
    smaps.append(buf, n);
  }
  Mapping current;
  std::string_view rest = smaps;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    // A field line ("Name:   value kB") begins with a letter; a mapping's first line with a
    // hexadecimal address, which a field name never is followed by '-' in.
    const auto colon = line.find(':');
    const auto dash = line.find('-');
    if (colon != std::string_view::npos && (dash == std::string_view::npos || colon < dash)) {
      if (line.starts_with("Anonymous:") && line.substr(10).find_first_not_of(" 0kB") != std::string_view::npos) {
        current.copied = true;
      }
      continue;
    }
    dropIfClean(current);
    if (!readHeader(line, current)) current = Mapping{};
  }
  dropIfClean(current);
  return {};
}

}  // namespace util
