// Files the tests read.
//
// ReadFile()      — the whole contents of a file; empty when it can't be read.
// FileExists()    — whether a path names a regular file (symbolic links followed).
// SupportFile()   — the path of a file in tests/support.
// OptionListing() — the command line's option listing, as -help prints it after "Usage of ...:"
//                   (tests/support/option_listing.txt, which the Python tests compare against too).
// FixturePath()   — the path of a file in the test program's own data folder, tests/<lib>/data.
// ReadFixture()   — the contents of such a file; throws std::runtime_error when it is missing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::string SupportFile(std::string_view name);
std::string OptionListing();

// Each test program is built with its own TRELVIK_TEST_DATA.
#ifdef TRELVIK_TEST_DATA
inline std::string FixturePath(std::string_view name) { return TRELVIK_TEST_DATA "/" + std::string(name); }
inline std::string ReadFixture(std::string_view name) {
  const std::string path = FixturePath(name);
  if (!FileExists(path)) throw std::runtime_error("missing fixture " + path);
  return ReadFile(path);
}
#endif

}  // namespace test_support
