// The name of this host as the kernel knows it.
//
// Hostname() — the kernel's host name, or the system's error when it cannot be read.
#pragma once

#include <string>

#include "util/error.h"

namespace util {

Result<std::string> Hostname();

}  // namespace util
