// Who gives way when the table is full: the oldest waiting connection of a user other than
// root, never one inside a request, root's own only to root; each such user's share; and
// owners asked only once a share or the cap could matter.
#include "collector/connection_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace collector {
namespace {

// Each connection's client is a number; the owners function answers from `owners`.
struct TableTest : ::testing::Test {
  std::map<std::uint64_t, std::optional<uid_t>> owners;
  std::vector<std::uint64_t> asked;
  ConnectionTable table{3, 2, [this](std::uint64_t peer) {
                          asked.push_back(peer);
                          return owners.at(peer);
                        }};
  std::vector<std::string> dropped;

  std::optional<ConnectionTable::Handle> Admit(std::optional<uid_t> owner, std::string name) {
    const std::uint64_t peer = owners.size() + 1;
    owners[peer] = owner;
    return table.admit(peer, [this, name] { dropped.push_back(name); });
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

TEST_F(TableTest, OwnersAreAskedOnlyOnceAShareCouldMatterThenForEveryConnectionOnce) {
  ConnectionTable roomy{100, 3, [this](std::uint64_t peer) {
                          asked.push_back(peer);
                          return owners.at(peer);
                        }};
  const auto admit = [&](std::optional<uid_t> owner) {
    const std::uint64_t peer = owners.size() + 1;
    owners[peer] = owner;
    return roomy.admit(peer, [] {});
  };
  ASSERT_TRUE(admit(1000));
  ASSERT_TRUE(admit(1000));
  auto third = admit(1000);
  ASSERT_TRUE(third);
  EXPECT_TRUE(asked.empty());  // three connections can't be over a share of three
  // The fourth would be: all three are asked, then the newcomer, which is refused.
  EXPECT_FALSE(admit(1000));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_TRUE(admit(0));
  EXPECT_TRUE(admit(std::nullopt));  // not told: no share
  EXPECT_EQ(roomy.asked(), 6u);
  // A freed slot of the user lets one more in; nothing held is asked twice.
  roomy.remove(*third);
  EXPECT_TRUE(admit(1000));
  EXPECT_FALSE(admit(1000));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(ConnectionTableWithoutOwners, EveryoneIsUnknownAndTheCapStillHolds) {
  ConnectionTable table{2, 1, nullptr};
  int drops = 0;
  ASSERT_TRUE(table.admit(1, [&] { ++drops; }));
  ASSERT_TRUE(table.admit(2, [&] { ++drops; }));
  ASSERT_TRUE(table.admit(3, [&] { ++drops; }));  // the oldest waiting gives way
  EXPECT_EQ(drops, 1);
  EXPECT_EQ(table.asked(), 0u);
}

}  // namespace
}  // namespace collector
