// The handshake-error budget: a few lines a second per address, the rest counted and
// reported once, and addresses beyond the table's size lumped together.
#include "collector/rate_limit.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

using namespace std::chrono_literals;
using Left = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(LineBudget, AFewLinesPerSecondPerAddressAndTheRestCounted) {
  LineBudget budget(3, 2);
  const auto t0 = LineBudget::Clock::time_point{} + 100s;
  int allowed = 0;
  for (int i = 0; i < 1000; ++i) allowed += budget.allow("127.0.0.1", t0 + std::chrono::microseconds(i));
  EXPECT_EQ(allowed, 3);
  EXPECT_TRUE(budget.allow("127.0.0.2", t0));
  EXPECT_EQ(budget.takeLeftOut(), (Left{{"127.0.0.1", 997}}));
  EXPECT_EQ(budget.takeLeftOut(), Left{});
  // A new window after the summary, and after a second without one.
  EXPECT_TRUE(budget.allow("127.0.0.1", t0 + 1ms));
  for (int i = 0; i < 3; ++i) budget.allow("127.0.0.1", t0 + 2ms);
  EXPECT_TRUE(budget.allow("127.0.0.1", t0 + 1100ms));
}

TEST(LineBudget, AddressesBeyondTheTableShareOneKey) {
  LineBudget budget(1, 2);
  const auto t = LineBudget::Clock::time_point{} + 5s;
  EXPECT_TRUE(budget.allow("127.0.0.1", t));
  EXPECT_TRUE(budget.allow("127.0.0.2", t));
  EXPECT_TRUE(budget.allow("127.0.0.3", t));
  for (int i = 4; i < 200; ++i) EXPECT_FALSE(budget.allow("127.0.0." + std::to_string(i), t));
  EXPECT_EQ(budget.takeLeftOut(), (Left{{"other", 196}}));
  // Quiet addresses are forgotten, so the table empties when the flood ends.
  budget.takeLeftOut();
  EXPECT_TRUE(budget.empty());
}

}  // namespace
}  // namespace collector
