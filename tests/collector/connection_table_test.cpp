// Who gives way when the table is full: the oldest waiting connection of a user other than
// root, never one inside a request, root's own only to root; and each such user's share.
#include "collector/connection_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace collector {
namespace {

struct TableTest : ::testing::Test {
  ConnectionTable table{3, 2};
  std::vector<std::string> dropped;

  std::optional<ConnectionTable::Handle> Admit(std::optional<uid_t> owner, std::string name) {
    return table.admit(owner, [this, name] { dropped.push_back(name); });
  }
};

TEST_F(TableTest, AUsersShareIsRefusedBeyondItsLimitButRootHasNone) {
  ASSERT_TRUE(Admit(1000, "a1"));
  ASSERT_TRUE(Admit(1000, "a2"));
  EXPECT_FALSE(Admit(1000, "a3"));
  EXPECT_TRUE(Admit(0, "root1"));
  EXPECT_TRUE(dropped.empty());
}

TEST_F(TableTest, AtTheCapTheOldestWaitingNonRootGivesWay) {
  auto a = Admit(1000, "a");
  auto b = Admit(1001, "b");
  ASSERT_TRUE(Admit(0, "root"));
  table.setWaiting(*a, false);  // inside a request: never dropped
  ASSERT_TRUE(Admit(1002, "c"));
  EXPECT_EQ(dropped, std::vector<std::string>{"b"});
  EXPECT_EQ(table.size(), 3u);
  // The dropped connection unwinds later and removes itself; its slot is already free.
  table.remove(*b);
  EXPECT_EQ(table.size(), 3u);
}

TEST_F(TableTest, RootsWaitingConnectionsGiveWayOnlyToRoot) {
  ASSERT_TRUE(Admit(0, "r1"));
  ASSERT_TRUE(Admit(0, "r2"));
  auto a = Admit(1000, "a");
  table.setWaiting(*a, false);
  EXPECT_FALSE(Admit(1001, "b"));  // only root's waiting connections are left
  EXPECT_FALSE(Admit(std::nullopt, "unknown"));
  EXPECT_TRUE(Admit(0, "r3"));
  EXPECT_EQ(dropped, std::vector<std::string>{"r1"});
}

TEST_F(TableTest, FullOfRequestsRefusesEveryone) {
  for (const char* n : {"x", "y", "z"}) table.setWaiting(*Admit(0, n), false);
  EXPECT_FALSE(Admit(0, "r"));
  EXPECT_FALSE(table.dropOldestWaiting());
}

TEST_F(TableTest, DropsForDescriptorsAndStopPreferOthersThenRoot) {
  ASSERT_TRUE(Admit(0, "r"));
  ASSERT_TRUE(Admit(1000, "a"));
  auto b = Admit(1001, "b");
  table.setWaiting(*b, false);
  EXPECT_TRUE(table.dropOldestWaiting());
  EXPECT_TRUE(table.dropOldestWaiting());
  EXPECT_FALSE(table.dropOldestWaiting());
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "r"}));
  table.setWaiting(*b, true);
  table.dropAllWaiting();
  EXPECT_EQ(dropped.back(), "b");
  EXPECT_EQ(table.size(), 0u);
  // The freed share lets the user in again.
  EXPECT_TRUE(Admit(1000, "a again"));
}

TEST_F(TableTest, AStopPastItsDrainLimitDropsConnectionsInsideARequestToo) {
  table.setWaiting(*Admit(0, "busy"), false);
  ASSERT_TRUE(Admit(1000, "idle"));
  table.dropAll();
  EXPECT_EQ(dropped, (std::vector<std::string>{"busy", "idle"}));
  EXPECT_EQ(table.size(), 0u);
  table.dropAll();  // each is dropped once
  EXPECT_EQ(dropped.size(), 2u);
}

}  // namespace
}  // namespace collector
