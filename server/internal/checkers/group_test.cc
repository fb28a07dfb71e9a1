/*
 * Checks the group strategies, the details they report and the reaction to changes in the child
 * table. Each test starts from the same seeded table in its own GroupChecker, and Run sends a JSON
 * configuration through Check as a real target would. Updates go in through States(), the same
 * shared table that Check reads.
 */
#include "server/internal/checkers/group.h"

#include <gtest/gtest.h>

namespace ostrel::checkers {
namespace {

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ids 1, 2 and 5 are up, 3 is down and 4 is pending, which must count as not up. Ids 6 and 99
    // are left out on purpose, so tests can use them as unknown children.
    const std::pair<int64_t, std::string> seed[] = {{1, "up"}, {2, "up"}, {3, "down"}, {4, "pending"}, {5, "up"}};
    group_.States()->Seed(seed);
  }
  Result Run(const std::string& config, bool upside_down = false) {
    Target t;
    t.config = config;
    t.upside_down = upside_down;
    return group_.Check(Context(), t);
  }
  GroupChecker group_;
};

TEST_F(GroupTest, Strategies) {
  struct Case {
    std::string config;
    bool ok;
    std::string diag;
  };
  const Case cases[] = {
      {R"({"child_monitor_ids":[1,2,5]})", true, ""},
      {R"({"child_monitor_ids":[1,2,3]})", false, "group check failed (all_up): 1/3 children down"},
      {R"({"child_monitor_ids":[1,4],"strategy":"all_up"})", false, "group check failed (all_up): 1/2 children down"},
      {R"({"child_monitor_ids":[1,99],"strategy":"any_up"})", true, ""},  // unknown ids count as down
      {R"({"child_monitor_ids":[3,4,99],"strategy":"any_up"})", false,
       "group check failed (any_up): 3/3 children down"},
      {R"({"child_monitor_ids":[1,2,3],"strategy":"quorum"})", true, ""},  // 2 of 3
      {R"({"child_monitor_ids":[1,3,4],"strategy":"quorum"})", false, "group check failed (quorum): 2/3 children down"},
      {R"({"child_monitor_ids":[1,2,3,4],"strategy":"quorum"})", false,
       "group check failed (quorum): 2/4 children down"},                  // 2 of 4 is not a majority
      {R"({"child_monitor_ids":[1,1,3],"strategy":"quorum"})", true, ""},  // duplicates count each time
      {R"({"child_monitor_ids":[1,3],"strategy":"ALL_UP"})", false, "group check failed (ALL_UP): 1/2 children down"},
      {R"({"child_monitor_ids":[1,3],"strategy":"majority"})", false,
       "group check failed (majority): 1/2 children down"},
      {R"({"child_monitor_ids":[1,3],"strategy":"QUORUM"})", false, "group check failed (QUORUM): 1/2 children down"},
  };
  // Each configuration runs twice. The normal run must give equal raw and final success; the
  // upside-down run must flip the final one. No case here is an empty group, which would not flip.
  for (const Case& c : cases) {
    Result r = Run(c.config);
    EXPECT_EQ(r.raw_success, c.ok) << c.config;
    EXPECT_EQ(r.success, c.ok) << c.config;
    EXPECT_EQ(r.diagnostic, c.diag) << c.config;
    EXPECT_EQ(Run(c.config, /*upside_down=*/true).success, !c.ok) << c.config;
  }
}

TEST_F(GroupTest, Details) {
  // Id 3 is listed twice and counts twice: total 3, up 1, down 2. One child up is enough for
  // "any_up".
  Result r = Run(R"({"child_monitor_ids":[1,3,3],"strategy":"any_up"})");
  EXPECT_EQ(r.details, json::Value::parse(R"({"total_children":3,"up_count":1,"down_count":2,"strategy":"any_up"})"));
}

TEST_F(GroupTest, EmptyGroupIsOperationalEvenUpsideDown) {
  // Four ways to end up with no child ids: no text, an empty list, a strategy alone, and text that
  // does not decode. None of them may fail, even when turned upside down.
  for (const char* config : {"", R"({"child_monitor_ids":[]})", R"({"strategy":"quorum"})", "not json"}) {
    Result r = Run(config, /*upside_down=*/true);
    EXPECT_TRUE(r.success) << config;
    EXPECT_TRUE(r.raw_success) << config;
    EXPECT_EQ(r.diagnostic, "empty group (operational)") << config;
    EXPECT_TRUE(r.details.is_null()) << config;
  }
}

TEST_F(GroupTest, StatesFollowUpdates) {
  // Id 3 is seeded as down and id 6 is unknown, so the default strategy fails until both are set
  // to up. Removing 6 makes the group fail again, because an absent child is not up.
  const std::string config = R"({"child_monitor_ids":[3,6]})";
  EXPECT_FALSE(Run(config).success);
  group_.States()->Set(3, "up");
  group_.States()->Set(6, "up");
  EXPECT_TRUE(Run(config).success);
  EXPECT_EQ(group_.States()->Get(6), "up");
  group_.States()->Remove(6);
  EXPECT_EQ(group_.States()->Get(6), std::nullopt);
  EXPECT_FALSE(Run(config).success);
  group_.States()->Seed({});  // a new seed replaces everything
  EXPECT_EQ(group_.States()->Get(1), std::nullopt);
}

}  // namespace
}  // namespace ostrel::checkers
