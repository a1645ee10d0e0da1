// Dropping clean file pages: a mapping read from a file leaves the page tables and reads the
// same afterwards; one with a page written to it keeps what was written.
#include "util/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace util {
namespace {

// The Rss of the mapping that begins at `start`, in KiB, from /proc/self/smaps.
long RssKib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream prefix;
  prefix << std::hex << reinterpret_cast<std::uintptr_t>(start) << "-";
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find('-') < line.find(':')) inside = line.starts_with(prefix.str());
    if (inside && line.starts_with("Rss:")) return std::stol(line.substr(4));
  }
  return -1;
}

TEST(DropCleanFilePagesTest, CleanPagesLeaveAndReadTheSameWrittenOnesStay) {
  test_support::TempDir dir;
  const std::size_t size = 64 * 1024;
  const std::string path = dir.Write("data", std::string(size, 'x'));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* clean = static_cast<char*>(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* written = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(written, MAP_FAILED);
  long sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += clean[i];
  written[0] = 'y';
  EXPECT_GT(RssKib(clean), 0);

  ASSERT_TRUE(DropCleanFilePages());
  EXPECT_EQ(RssKib(clean), 0);
  EXPECT_EQ(clean[0], 'x');
  EXPECT_EQ(clean[size - 1], 'x');
  EXPECT_EQ(written[0], 'y');  // a copied page is never given back to its file
  EXPECT_EQ(sum, static_cast<long>(size / 4096) * 'x');
  ::munmap(clean, size);
  ::munmap(written, size);
}

}  // namespace
}  // namespace util
