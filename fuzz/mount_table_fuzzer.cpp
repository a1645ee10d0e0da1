// The mount table read at start-up (newFs over a file holding the input), the octal escapes of
// its fields, and the size arithmetic of a measured mount point.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mmonit/fsinfo.h"
#include "util/strings.h"

namespace {

// Each run uses its input in three ways: written to a scratch file and read back as a whole table,
// passed as a single field to the unescaping, and with its first 24 bytes taken as three numbers
// for the size arithmetic. The directory and path are made once per process, so a run overwrites
// the file left by the one before.
struct Setup {
  fuzz::TempDir dir;
  std::string mtab = dir.File("mtab");
  Setup() { fuzz::QuietLog(); }
};

// Copies the i-th group of 8 bytes, or gives 0 when the input ends inside it: from 20 bytes, words
// 0 and 1 are read and word 2 is 0.
std::int64_t word(std::string_view input, std::size_t i) {
  std::int64_t v = 0;
  if (input.size() >= (i + 1) * 8) std::memcpy(&v, input.data() + i * 8, 8);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  FILE* f = std::fopen(setup.mtab.c_str(), "w");
  fuzz::Require(f != nullptr, "the scratch mount table can be written");
  fuzz::Require(std::fwrite(input.data(), 1, input.size(), f) == input.size(), "the input is written whole");
  // Closing flushes the buffered bytes, so it must come before newFs opens the file.
  std::fclose(f);

  const auto table = mmonit::newFs(setup.mtab);
  fuzz::Require(table.has_value(), "a readable mount table is read", input);
  std::size_t lines = 0;
  for (std::string_view line : util::Split(input, '\n')) lines += line.find(' ') != std::string_view::npos ? 1 : 0;
  fuzz::Require(table->size() <= lines, "one entry at most per line with a blank", input);
  for (const auto& [device, fs] : *table) {
    fuzz::Require(fs.blockSize >= 0, "a block size is never negative", input);
    fuzz::Require(device.size() <= size && fs.mountPoint.size() <= size, "fields come from the file", input);
  }

  const std::string unescaped = mmonit::unescapeMountField(input);
  fuzz::Require(unescaped.size() <= input.size(), "unescaping never lengthens a field", input);
  if (input.find('\\') == std::string_view::npos) {
    fuzz::Require(unescaped == input, "a field without backslashes stays as it is", input);
  }

  const mmonit::FsStats stats{word(input, 0), word(input, 1), word(input, 2)};
  const mmonit::DiskSize sizes = mmonit::sizesFromStats(stats);
  // The words may be negative or claim more free blocks than exist; sizesFromStats must survive
  // those too, but only consistent figures have a bound to check.
  if (stats.blockSize >= 0 && stats.blocks >= 0 && stats.freeBlocks >= 0 && stats.freeBlocks <= stats.blocks) {
    fuzz::Require(sizes.usedKB <= sizes.sizeKB && sizes.usedKB >= 0, "used space lies within the size", input);
  }
  return 0;
}
