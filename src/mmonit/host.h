// The host facilities that report parsing probes, in one place: every system call of the
// mount table and of the maintenance tests goes through here.
//
// openReadOnly()     — opens a file for reading without waiting (a FIFO does not block);
//                      the error names the path and the reason.
// recordLockHeld()   — whether another process holds a POSIX record lock anywhere in the
//                      file (fcntl F_GETLK for a write lock over the whole file).
// tryExclusiveFlock()— a non-blocking exclusive flock; held until the descriptor is closed.
// readLink()         — the target of a symbolic link.
// listDirectory()    — the names in a directory, without "." and "..", in no set order.
// statFs()           — block size, block count and free blocks of the filesystem of a path.
// forEachLine()      — calls fn for every line of a file, without its line feed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/fd.h"

namespace mmonit {

util::Result<util::UniqueFd> openReadOnly(const std::string& path);

util::Result<bool> recordLockHeld(int fd);

enum class FlockProbe { Acquired, HeldElsewhere, Failed };
FlockProbe tryExclusiveFlock(int fd);

util::Result<std::string> readLink(const std::string& path);

util::Result<std::vector<std::string>> listDirectory(const std::string& path);

struct FsStats {
  std::int64_t blockSize = 0;  // f_bsize
  std::int64_t blocks = 0;     // f_blocks
  std::int64_t freeBlocks = 0; // f_bfree
};
util::Result<FsStats> statFs(const std::string& path);

util::Status forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace mmonit
