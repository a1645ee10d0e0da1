// Inputs found by the fuzz targets (fuzz/), each reduced to the rule it broke.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "mmonit/report_decode.h"
#include "mmonit/test_support.h"
#include "util/stream.h"

namespace mmonit {
namespace {

// An XML declaration of exactly `length` bytes (blanks before its "?>"), then a root.
std::string withDeclarationOf(std::size_t length) {
  const std::string head = "<?xml version=\"1.0\"";
  return head + std::string(length - head.size() - 2, ' ') + "?><monit/>";
}

// The bound on the declaration's length used to depend on how far the reader had read ahead,
// so a declaration a little over 4096 bytes was refused when the body came whole and passed
// when it came in small pieces.
TEST(FuzzRegressions, DeclarationBoundDoesNotDependOnPieces) {
  struct Case {
    std::size_t length;
    bool accepted;
  };
  const Case cases[] = {{4096, true}, {4097, false}, {4165, false}, {4600, false}};
  for (const Case& c : cases) {
    const std::string doc = withDeclarationOf(c.length);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{500}}) {
      SCOPED_TRACE("declaration of " + std::to_string(c.length) + " bytes, pieces of " + std::to_string(step));
      util::StringSource whole(doc);
      testing::TrickleSource pieces(doc, step);
      util::ByteSource& src = step == 0 ? static_cast<util::ByteSource&>(whole) : pieces;
      const auto m = decodeReport(src);
      if (c.accepted) {
        EXPECT_TRUE(m) << m.error().text;
      } else {
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().text, "XML syntax error on line 1: XML declaration too long");
      }
    }
  }
}

}  // namespace
}  // namespace mmonit
