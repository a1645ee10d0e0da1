// Passing an error up with its context: the text gains a prefix, the errno value stays.
#include "util/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_dir.h"
#include "util/sys.h"

namespace util {
namespace {

Status openWithContext(const std::string& path) {
  auto fd = sys::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return Fail("reading the settings: ", fd.error());
  return {};
}

TEST(ErrorTest, AFailureGainsItsContextAndKeepsItsCode) {
  test_support::TempDir dir;
  const std::string missing = dir.File("none");
  const Status opened = openWithContext(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text, "reading the settings: open " + missing + ": " + errnoText(ENOENT));
  EXPECT_EQ(opened.error().code, ENOENT);
}

}  // namespace
}  // namespace util
