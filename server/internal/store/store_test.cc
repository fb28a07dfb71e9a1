#include "server/internal/store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "server/internal/store/testing/test_database.h"

namespace ostrel::store {
namespace {

using namespace std::chrono_literals;
using testing::DatabaseTest;

TEST(StoreNew, UnparsableUrlNeverShowsThePassword) {
  auto s = Store::New(Context().WithTimeout(10s), "postgresql://us:sup3rsecret@[::1/db", 5, 1, 60s, 60s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("parsing database dsn: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("sup3rsecret"), std::string::npos) << s.error().Text();
}

TEST(StoreNew, UnreachableDatabaseFailsTheConnectivityCheck) {
  // A port that was free a moment ago: nothing listens there.
  auto s = Store::New(Context().WithTimeout(10s), "postgresql://us:sup3rsecret@127.0.0.1:1/db", 5, 1, 60s, 60s);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("verifying database connectivity: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("sup3rsecret"), std::string::npos);
}

class StoreTest : public DatabaseTest {
 protected:
  // This test database's connections made with the given application name.
  int Connections(const std::string& app) {
    return std::stoi(SqlValue("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app + "'"));
  }
  std::string DsnWithApp(const std::string& app) { return Db().AppDsn() + " application_name='" + app + "'"; }
};

TEST_F(StoreTest, PoolSizesOutsideTheRangeKeepTheDefaults) {
  struct Case {
    int max, min;
    int want_max, want_min;
  };
  const Case cases[] = {
      {0, 0, pg::DefaultMaxConns(), 0},
      {100000, 100000, pg::DefaultMaxConns(), 0},
      {-1, 2, pg::DefaultMaxConns(), 2},
      {7, 3, 7, 3},
      {99999, 1, 99999, 1},
  };
  for (const Case& c : cases) {
    auto s = Store::New(Ctx(), Db().AppDsn(), c.max, c.min, 0ns, 0ns);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ((*s)->Pool().Stat().max_conns, c.want_max) << c.max;
    EXPECT_EQ((*s)->Pool().Stat().min_conns, c.want_min) << c.min;
  }
}

TEST_F(StoreTest, CloseLeavesNoConnectionOpen) {
  const std::string app = "store_test_" + std::to_string(::getpid());
  auto s = Store::New(Ctx(), DsnWithApp(app), 5, 1, 1h, 15min);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_FALSE((*s)->Ping(Ctx()));
  EXPECT_EQ(Connections(app), 1);
  (*s)->Close();
  Error after = (*s)->Ping(Ctx());
  EXPECT_TRUE(after.Is(pg::ErrPoolClosed()));
  // The backend goes away asynchronously after the client's goodbye.
  for (int i = 0; i < 50 && Connections(app) != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Connections(app), 0);
}

TEST_F(StoreTest, FailedPingLeavesNoConnectionOpen) {
  const std::string app = "store_test_bad_" + std::to_string(::getpid());
  // The role exists but the database does not: the connection is refused.
  auto s = Store::New(Ctx(), DsnWithApp(app) + " dbname='no_such_database'", 5, 1, 1h, 15min);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("verifying database connectivity: ", 0), 0u) << s.error().Text();
  EXPECT_EQ(Connections(app), 0);
}

}  // namespace
}  // namespace ostrel::store
