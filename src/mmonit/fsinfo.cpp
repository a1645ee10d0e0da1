/*
 * Builds the device-to-mount-point table from a mount table file and converts statfs figures to
 * KiB. Each line is split, its escapes are decoded and its mount point is measured before the
 * entry is stored. Later size queries measure again and don't use the stored block size.
 */
#include "mmonit/fsinfo.h"

#include <limits>

#include "util/log.h"
#include "util/strings.h"

namespace mmonit {

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

// blocks × blockSize / 1024, product first; a product beyond 64 bits (some eight EiB)
// saturates instead of wrapping.
std::int64_t kilobytes(std::int64_t blocks, std::int64_t blockSize) {
  std::int64_t bytes;
  // Multiplying first keeps small blocks exact: 3 blocks of 512 bytes are 1536 bytes, hence 1 KiB,
  // where 512 / 1024 would already be 0.
  if (__builtin_mul_overflow(blocks, blockSize, &bytes)) {
    // An overflowing product has no zero factor, so differing signs mean that the true result is
    // negative.
    return (blocks < 0) != (blockSize < 0) ? std::numeric_limits<std::int64_t>::min() / 1024
                                           : std::numeric_limits<std::int64_t>::max() / 1024;
  }
  return bytes / 1024;
}

}  // namespace

std::string unescapeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte (\377 is 255); an incomplete or
    // larger escape is copied literally.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      // For \040 this gives 0 | 4 << 3 | 0 = 32, a blank.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

util::Result<FsTable> newFs(const std::string& mountTablePath) {
  FsTable table;
  const auto addLine = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = util::Split(line, ' ');
    if (fields.size() < 2) return;
    // Decoding must follow the split, or a decoded blank would cut the mount point in two.
    std::string device = unescapeMountField(fields[0]);
    std::string mountPoint = unescapeMountField(fields[1]);
    std::int64_t blockSize = 0;
    if (auto stats = statFs(mountPoint)) {
      blockSize = stats->blockSize;
    } else {
      util::log::Warn("Failed to measure mount point", {{"mount_point", mountPoint}, {"error", stats.error()}});
    }
    table.insert_or_assign(std::move(device), fs{blockSize, std::move(mountPoint)});
  };
  TRY_STATUS(forEachLine(mountTablePath, addLine));
  return table;
}

DiskSize sizesFromStats(const FsStats& stats) {
  std::int64_t usedBlocks;
  // With 100 blocks of 4096 bytes, 40 of them free, the result is 400 KiB in size and 240 KiB
  // used.
  if (__builtin_sub_overflow(stats.blocks, stats.freeBlocks, &usedBlocks)) usedBlocks = 0;
  return DiskSize{kilobytes(stats.blocks, stats.blockSize), kilobytes(usedBlocks, stats.blockSize)};
}

std::optional<DiskSize> statfsSizeKB(const std::string& path) {
  auto stats = statFs(path);
  if (!stats) return std::nullopt;
  return sizesFromStats(*stats);
}

}  // namespace mmonit
