// The mount table, read once at start-up, and the size of a mount point measured on demand.
//
// fs                  — one mounted filesystem: block size at start-up and mount point.
// FsTable             — device, as the mount table names it, to its filesystem.
// newFs()             — reads a mount table file ("/etc/mtab" in production).
// statfsSizeKB()      — size and used space of the filesystem holding a path, in KiB;
//                       absent when statfs fails.
// sizesFromStats()    — the arithmetic of statfsSizeKB() for given statfs fields.
// unescapeMountField()— decodes the octal escapes (\040 for a blank, \011, \012, \134 ...)
//                       with which the mount table writes white space and backslashes.
//
// newFs() splits each line at every single blank and uses the first two fields, escapes
// decoded. A line with fewer than two fields is skipped. A mount point that statfs can't
// measure stays in the table with block size 0 and is logged at WARN ("Failed to measure
// mount point", mount_point, error): one stale or unreadable mount must not keep the
// collector from starting. A device listed twice keeps its last line. Only a file that
// can't be opened or read fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mmonit/host.h"
#include "util/error.h"

namespace mmonit {

struct fs {
  std::int64_t blockSize = 0;  // f_bsize at start-up; 0 when it could not be measured
  std::string mountPoint;
  bool operator==(const fs&) const = default;
};

using FsTable = std::unordered_map<std::string, fs>;

util::Result<FsTable> newFs(const std::string& mountTablePath);

struct DiskSize {
  std::int64_t sizeKB = 0;
  std::int64_t usedKB = 0;  // every block that is not free, the superuser's reserve included
  bool operator==(const DiskSize&) const = default;
};

std::optional<DiskSize> statfsSizeKB(const std::string& path);

DiskSize sizesFromStats(const FsStats& stats);

std::string unescapeMountField(std::string_view field);

}  // namespace mmonit
