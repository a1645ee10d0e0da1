// The host facilities that report parsing probes, built on util/sys: the lock probes and the
// process scan call util::sys directly, the mount table and the sizes come through here.
//
// openReadOnly()     — opens a file for reading without waiting (a FIFO does not block);
//                      the error names the path and the reason.
// statFs()           — block size, block count and free blocks of the filesystem of a path.
// forEachLine()      — calls fn for every line of a file, without its line feed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fd.h"

namespace mmonit {

util::Result<util::UniqueFd> openReadOnly(const std::string& path);

struct FsStats {
  std::int64_t blockSize = 0;   // f_bsize
  std::int64_t blocks = 0;      // f_blocks
  std::int64_t freeBlocks = 0;  // f_bfree
};
util::Result<FsStats> statFs(const std::string& path);

util::Status forEachLine(const std::string& path, const std::function<void(std::string_view)>& fn);

}  // namespace mmonit
