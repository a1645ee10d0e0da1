/*
 * Points the process-wide logger at an in-memory file and reads that file back on demand, so the
 * captured text can be fetched repeatedly between log calls.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "util/log.h"

namespace test_support {

namespace {

// Open for the whole test program, so the logger always has somewhere to write.
int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

}  // namespace

LogCapture::LogCapture(bool debug) : fd_(::memfd_create("trelvik-test-log", MFD_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error("memfd_create failed");
  util::log::install(fd_, -1, debug);
}

LogCapture::~LogCapture() {
  util::log::install(DevNull(), -1, false);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  // Seeking to the end gives the size and leaves the shared offset there, so later writes through
  // the descriptor still append; pread then reads from 0 without moving it.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  std::string text(static_cast<std::size_t>(end < 0 ? 0 : end), '\0');
  if (::pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot read the captured log");
  }
  return text;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    // "time=X level=INFO msg=a" becomes "level=INFO msg=a"; a line lacking the prefix or a space
    // is kept whole.
    lines.push_back(line.starts_with("time=") && space != std::string::npos ? line.substr(space + 1) : line);
  }
  return lines;
}

}  // namespace test_support
