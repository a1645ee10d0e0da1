/*
 * Reads whole files in binary mode and builds paths below TRELVIK_SUPPORT_DIR, which the build
 * must define as a string literal, since it is joined to "/" by literal concatenation.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace test_support {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string SupportFile(std::string_view name) { return TRELVIK_SUPPORT_DIR "/" + std::string(name); }

std::string OptionListing() { return ReadFile(SupportFile("option_listing.txt")); }

}  // namespace test_support
