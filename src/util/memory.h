// The process's own memory.
//
// DropCleanFilePages() — takes out of the process's page tables every page of a file mapping
//                        that nothing has written to (the code and read-only data of the
//                        program and its libraries); a page comes back from the page cache,
//                        where it stays, when it is next touched. Start-up runs code that is
//                        never needed again (OpenSSL's initialisation and certificate loading,
//                        the configuration reads, the catalogues), and each page fault maps up
//                        to 64 KiB of a file around the page touched, so that a daemon idle
//                        afterwards would keep most of libcrypto and SQLite resident. Mappings
//                        with a written (copied) page, such as relocated data, are left alone.
//                        "read /proc/self/smaps: reason"; a mapping the kernel refuses is skipped.
#pragma once

#include "util/error.h"

namespace util {

Status DropCleanFilePages();

}  // namespace util
