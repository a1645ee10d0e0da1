#include "util/hostname.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace util {

Result<std::string> Hostname() {
  // Linux caps host names at 64 bytes; the extra room and the forced terminator keep a
  // truncated name from running past the buffer.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) {
    return Fail("gethostname: " + ErrnoText(errno));
  }
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, ::strnlen(buf, sizeof buf));
}

}  // namespace util
