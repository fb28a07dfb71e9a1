#include "server/internal/store/pg/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "server/internal/store/testing/test_database.h"

namespace ostrel::store::pg {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Conn> MustConnect(const Context& ctx) {
  auto cfg = store::testing::AdminConfig();
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  if (!cfg.ok()) return nullptr;
  auto c = Conn::Connect(ctx, *cfg);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? std::move(*c) : nullptr;
}

// A loopback TCP port: listening (never accepting) or closed.
struct Port {
  int fd = -1;
  int port = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listening) {
      ::listen(fd, 8);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
};

class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = MustConnect(ctx_);
    ASSERT_NE(conn_, nullptr);
  }
  Context ctx_ = Context().WithTimeout(30s);
  std::unique_ptr<Conn> conn_;
};

// Every type we read or write, through a real server and back.
TEST_F(ConnTest, ValuesRoundTrip) {
  const std::string bytes("\x00\xff\x01 \"'\\", 7);
  const Time t = Time::FromUnix(1709296496, 123456789);
  const Uuid u = *ParseUuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  const std::vector<std::string> list = {"a,b", "NULL", "x\"y", "back\\slash", "", "{braces}", "ünï"};
  Args args;
  args.Int64(INT64_MIN).Int32(INT32_MAX).Bool(true).Text("héllo ✓").Bytes(bytes).Json(R"({"b": 1, "a": "x<y"})");
  args.Time(t).Inet("192.0.2.1").Inet("2001:db8::1").Inet("fe80::1%eth0").TextArray(list).Uuid(u);
  args.OptText(std::nullopt).OptTime(std::nullopt).TextArray({});
  auto rows = conn_->Execute(ctx_,
                             "SELECT $1::bigint, $2::integer, $3::boolean, $4::text, $5::bytea, $6::jsonb,"
                             " $7::timestamptz, $8::inet, $9::inet, $10::inet, $11::text[], $12::uuid, $13::text,"
                             " $14::timestamptz, $15::text[]",
                             args);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->Size(), 1);
  int64_t i64;
  int32_t i32;
  bool b;
  std::string text, got_bytes, json, v4, v6, zoned;
  Time got_t;
  std::vector<std::string> got_list, empty_list;
  Uuid got_u;
  std::optional<std::string> null_text = "x";
  std::optional<Time> null_time = Time();
  RowReader r = rows->Row(0);
  r.Scan(i64).Scan(i32).Scan(b).Scan(text).Scan(got_bytes).Scan(json).Scan(got_t).Scan(v4).Scan(v6).Scan(zoned);
  r.Scan(got_list).Scan(got_u).Scan(null_text).Scan(null_time).Scan(empty_list);
  ASSERT_FALSE(r.Finish()) << r.Finish().Text();
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_EQ(i32, INT32_MAX);
  EXPECT_TRUE(b);
  EXPECT_EQ(text, "héllo ✓");
  EXPECT_EQ(got_bytes, bytes);
  EXPECT_EQ(json, R"({"a": "x<y", "b": 1})");               // jsonb normalises: never compare it byte-wise
  EXPECT_EQ(got_t, Time::FromUnix(1709296496, 123456000));  // microseconds
  EXPECT_EQ(v4, "192.0.2.1");
  EXPECT_EQ(v6, "2001:db8::1");
  EXPECT_EQ(zoned, "fe80::1");
  EXPECT_EQ(got_list, list);
  EXPECT_EQ(got_u, u);
  EXPECT_FALSE(null_text.has_value());
  EXPECT_FALSE(null_time.has_value());
  EXPECT_TRUE(empty_list.empty());
}

// Values written by SQL text (as another client would) decode as expected.
TEST_F(ConnTest, DecodesValuesWrittenAsSql) {
  auto rows = conn_->Execute(ctx_,
                             "SELECT '2024-03-01 13:34:56.5+01'::timestamptz, '\\x00ff'::bytea, NULL::bytea,"
                             " ARRAY['x,y', 'NULL', 'q\"']::text[], '::ffff:1.2.3.4'::inet, ''::text, NULL::text,"
                             " '10.0.0.0/8'::inet",
                             {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  Time t;
  std::string bytes, null_bytes = "x", mapped, empty, net;
  std::vector<std::string> list;
  std::optional<std::string> null_text = "x";
  RowReader r = rows->Row(0);
  r.Scan(t).Scan(bytes).Scan(null_bytes).Scan(list).Scan(mapped).Scan(empty).Scan(null_text).Scan(net);
  ASSERT_FALSE(r.Finish()) << r.Finish().Text();
  EXPECT_EQ(t, Time::FromUnix(1709296496, 500000000));
  EXPECT_EQ(bytes, std::string("\x00\xff", 2));
  EXPECT_EQ(null_bytes, "");
  EXPECT_EQ(list, (std::vector<std::string>{"x,y", "NULL", "q\""}));
  EXPECT_EQ(mapped, "::ffff:1.2.3.4");
  EXPECT_EQ(empty, "");
  EXPECT_FALSE(null_text.has_value());
  EXPECT_EQ(net, "10.0.0.0/8");
}

TEST_F(ConnTest, ScanMismatchesAreErrors) {
  auto rows = conn_->Execute(ctx_, "SELECT NULL::text, 5000000000::bigint, 'x'::text", {});
  ASSERT_TRUE(rows.ok());
  {
    std::string s;
    RowReader r = rows->Row(0);
    r.Scan(s);
    EXPECT_TRUE(r.Finish());  // NULL into a non-optional
  }
  {
    std::optional<std::string> s;
    int32_t small;
    RowReader r = rows->Row(0);
    r.Scan(s).Scan(small);
    EXPECT_TRUE(r.Finish());  // out of 32-bit range
  }
  {
    std::optional<std::string> s;
    int64_t big;
    RowReader r = rows->Row(0);
    r.Scan(s).Scan(big);
    EXPECT_TRUE(r.Finish());  // a column left unread
  }
}

// libpq sends text values as C strings: a NUL would silently cut the value
// short (a user name "bob\0x" stored as "bob"). Such a statement is refused
// and writes nothing; binary bytes may still hold NUL.
TEST_F(ConnTest, TextParameterWithNulIsRefusedNotTruncated) {
  ASSERT_TRUE(conn_->ExecuteScript(ctx_, "CREATE TEMP TABLE nul_t (s text, j jsonb, a text[], i inet, b bytea)").ok());
  const std::string nul("bob\0x", 5);
  struct Case {
    const char* name;
    Args args;
  };
  const Case cases[] = {
      {"text", Args().Text(nul).Null().Null().Null().Null()},
      {"optional text", Args().OptText(nul).Null().Null().Null().Null()},
      {"json", Args().Null().Json(R"({"a":")" + nul + R"("})").Null().Null().Null()},
      {"text list", Args().Null().Null().TextArray({"ok", nul}).Null().Null()},
      {"address", Args().Null().Null().Null().Inet(std::string("::1\0", 4)).Null()},
  };
  for (const Case& c : cases) {
    auto r = conn_->Execute(ctx_, "INSERT INTO nul_t VALUES ($1, $2, $3, $4, $5)", c.args);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrNulInText())) << c.name << ": " << r.error().Text();
  }
  auto bytes = conn_->Execute(ctx_, "INSERT INTO nul_t (b) VALUES ($1)", Args().Bytes(nul));
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  auto rows = conn_->Execute(ctx_, "SELECT count(*), count(s), max(length(b)) FROM nul_t", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  int64_t all = 0, with_text = 0, len = 0;
  RowReader r = rows->Row(0);
  r.Scan(all).Scan(with_text).Scan(len);
  ASSERT_FALSE(r.Finish());
  EXPECT_EQ(all, 1);
  EXPECT_EQ(with_text, 0);
  EXPECT_EQ(len, 5);
}

TEST_F(ConnTest, StatementErrorsAreOneLineWithSqlState) {
  auto r = conn_->Execute(ctx_, "SELECT 1/0", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(SqlState(r.error()), "22012");
  // The connection is fine afterwards.
  auto ok = conn_->Execute(ctx_, "SELECT 1", {});
  EXPECT_TRUE(ok.ok());
}

TEST_F(ConnTest, ScriptRunsEveryStatementAndStopsAtTheFirstError) {
  auto r =
      conn_->ExecuteScript(ctx_, "CREATE TEMP TABLE t (x int); INSERT INTO t VALUES (1), (2); SELECT count(*) FROM t");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  int64_t n = 0;
  RowReader row = r->Row(0);
  row.Scan(n);
  EXPECT_EQ(n, 2);
  auto bad = conn_->ExecuteScript(ctx_, "INSERT INTO t VALUES (3); SELECT nope FROM t; INSERT INTO t VALUES (4)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(SqlState(bad.error()), "42703");
  auto count = conn_->Execute(ctx_, "SELECT count(*) FROM t", {});
  ASSERT_TRUE(count.ok());
  row = count->Row(0);
  row.Scan(n);
  EXPECT_EQ(n, 2);  // the failed script ran as one implicit transaction
}

// Runs sql with one int parameter and returns the int it answers, or -1.
int64_t IntOf(Conn& conn, const Context& ctx, std::string_view sql, int32_t arg) {
  auto rows = conn.Execute(ctx, sql, Args().Int32(arg));
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Text();
  if (!rows.ok() || rows->Size() != 1) return -1;
  int64_t v = -1;
  RowReader r = rows->Row(0);
  r.Scan(v);
  return r.Finish() ? -1 : v;
}

int64_t PreparedCount(Conn& conn, const Context& ctx) {
  return IntOf(conn, ctx, "SELECT count(*) + $1 FROM pg_prepared_statements", 0);
}

// Each generated query gets a statement of its own, made once, that answers
// with each run's own parameters; other texts leave nothing in the session.
TEST_F(ConnTest, NamedQueriesArePreparedOncePerConnection) {
  const std::string add_one = std::string(kNamedQueryMark) + "AddOne :one\nSELECT ($1::int + 1)::bigint";
  const std::string add_two = std::string(kNamedQueryMark) + "AddTwo :one\nSELECT ($1::int + 2)::bigint";
  const struct {
    const std::string& sql;
    int32_t arg;
    int64_t want;
  } runs[] = {{add_one, 1, 2}, {add_two, 1, 3}, {add_one, 41, 42}, {add_two, -2, 0}, {add_one, 0, 1}};
  for (const auto& run : runs) EXPECT_EQ(IntOf(*conn_, ctx_, run.sql, run.arg), run.want) << run.sql;
  EXPECT_EQ(IntOf(*conn_, ctx_, "SELECT ($1::int + 3)::bigint", 1), 4);
  EXPECT_EQ(PreparedCount(*conn_, ctx_), 2);
}

// A session that lost its statements (DEALLOCATE ALL, say) prepares them again.
TEST_F(ConnTest, NamedQueryDeallocatedBehindOurBackIsPreparedAgain) {
  const std::string sql = std::string(kNamedQueryMark) + "Echo :one\nSELECT $1::bigint";
  EXPECT_EQ(IntOf(*conn_, ctx_, sql, 7), 7);
  ASSERT_TRUE(conn_->ExecuteScript(ctx_, "DEALLOCATE ALL").ok());
  EXPECT_EQ(IntOf(*conn_, ctx_, sql, 8), 8);
  EXPECT_EQ(PreparedCount(*conn_, ctx_), 1);
}

// A table whose column changed type under a prepared query: the server
// refuses the old statement, and a new one is prepared.
TEST_F(ConnTest, NamedQueryOverAChangedTableIsPreparedAgain) {
  ASSERT_TRUE(conn_->ExecuteScript(ctx_, "CREATE TEMP TABLE changing (x int); INSERT INTO changing VALUES (5)").ok());
  const std::string sql = std::string(kNamedQueryMark) + "Changing :one\nSELECT * FROM changing WHERE x > $1";
  EXPECT_EQ(IntOf(*conn_, ctx_, sql, 0), 5);
  ASSERT_TRUE(conn_->ExecuteScript(ctx_, "ALTER TABLE changing ALTER COLUMN x TYPE bigint").ok());
  EXPECT_EQ(IntOf(*conn_, ctx_, sql, 0), 5);
}

// A query the server refuses to prepare reports the server's error and is
// prepared afresh on its next run, once it can be.
TEST_F(ConnTest, NamedQueryThatFailsToPrepareIsTriedAgain) {
  const std::string sql = std::string(kNamedQueryMark) + "Later :one\nSELECT count(*) + $1 FROM later_table";
  auto missing = conn_->Execute(ctx_, sql, Args().Int32(1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(SqlState(missing.error()), "42P01");
  ASSERT_TRUE(
      conn_->ExecuteScript(ctx_, "CREATE TEMP TABLE later_table (x int); INSERT INTO later_table VALUES (1)").ok());
  EXPECT_EQ(IntOf(*conn_, ctx_, sql, 1), 2);
}

TEST_F(ConnTest, DeadlineCancelsAStatementAndLeavesTheConnectionUsable) {
  auto start = Context::Clock::now();
  auto r = conn_->Execute(ctx_.WithTimeout(100ms), "SELECT pg_sleep(10)", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Text();
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(conn_->Reusable());
  auto again = conn_->Execute(ctx_, "SELECT 1", {});
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

TEST_F(ConnTest, CancelFromAnotherThread) {
  Context c = ctx_.WithCancel();
  std::thread canceller([c] {
    std::this_thread::sleep_for(100ms);
    c.Cancel();
  });
  auto r = conn_->Execute(c, "SELECT pg_sleep(10)", {});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
  EXPECT_TRUE(conn_->Execute(ctx_, "SELECT 1", {}).ok());
}

// A watched idle session: quiet until its deadline, and the server's end of
// it is seen at once.
TEST_F(ConnTest, WatchWhileIdleSeesTheSessionEnd) {
  auto start = Context::Clock::now();
  EXPECT_FALSE(conn_->WatchWhileIdle(ctx_.WithTimeout(100ms)));
  EXPECT_GE(Context::Clock::now() - start, 100ms);
  EXPECT_TRUE(conn_->Reusable());

  auto killer = MustConnect(ctx_);
  ASSERT_NE(killer, nullptr);
  std::thread kill([&] {
    std::this_thread::sleep_for(100ms);
    auto r = killer->Execute(ctx_, "SELECT pg_terminate_backend($1)", Args().Int64(conn_->BackendPid()));
    EXPECT_TRUE(r.ok()) << r.error().Text();
  });
  start = Context::Clock::now();
  Error lost = conn_->WatchWhileIdle(ctx_);
  kill.join();
  EXPECT_TRUE(lost);
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_FALSE(conn_->Reusable());
}

TEST(Connect, RefusedPortGivesOneLineWithoutPassword) {
  Port closed(false);
  auto cfg = ConnConfig::Parse("postgresql://someone:sup3rsecret@127.0.0.1:" + std::to_string(closed.port) + "/db");
  ASSERT_TRUE(cfg.ok());
  auto c = Conn::Connect(Context().WithTimeout(10s), *cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("Connection refused"), std::string::npos) << c.error().Text();
  EXPECT_EQ(c.error().Text().find("sup3rsecret"), std::string::npos);
  EXPECT_EQ(c.error().Text().find('\n'), std::string::npos);
}

TEST(Connect, DeadlineEndsAServerThatNeverAnswers) {
  Port silent(true);  // accepts the handshake, never speaks
  auto cfg = ConnConfig::Parse("postgresql://someone@127.0.0.1:" + std::to_string(silent.port) + "/db?sslmode=disable");
  ASSERT_TRUE(cfg.ok());
  auto start = Context::Clock::now();
  auto c = Conn::Connect(Context().WithTimeout(200ms), *cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded())) << c.error().Text();
  EXPECT_LT(Context::Clock::now() - start, 5s);
}

TEST(Connect, SessionRunsInUtc) {
  auto ctx = Context().WithTimeout(30s);
  auto c = MustConnect(ctx);
  ASSERT_NE(c, nullptr);
  auto r = c->Execute(ctx, "SELECT current_setting('TimeZone'), current_setting('DateStyle')", {});
  ASSERT_TRUE(r.ok());
  std::string tz, style;
  RowReader row = r->Row(0);
  row.Scan(tz).Scan(style);
  EXPECT_EQ(tz, "UTC");
  EXPECT_EQ(style, "ISO, MDY");
}

}  // namespace
}  // namespace ostrel::store::pg
