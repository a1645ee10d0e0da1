// Helpers of the util tests alone; tests/support has the ones every test program shares.
//
// At() — a time point from seconds since 1970 and a count of microseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace util::testing {

inline std::chrono::system_clock::time_point At(std::int64_t seconds, std::int64_t micros = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
}

}  // namespace util::testing
