#include "server/internal/store/testing/test_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "server/internal/store/migrations/embedded.h"
#include "server/internal/store/migrations/runner.h"

namespace ostrel::store::testing {
namespace {

// Serialises template building across test processes ("ostrtmpl").
constexpr int64_t kTemplateLockKey = 0x6f737472746d706c;

std::string TemplateName() {
  uint64_t h = 1469598103934665603ull;  // FNV-1a over every migration file
  for (const auto& f : migrations::EmbeddedFiles()) {
    for (std::string_view part : {f.name, std::string_view("\0", 1), f.text}) {
      for (unsigned char c : part) {
        h ^= c;
        h *= 1099511628211ull;
      }
    }
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "ostrel_tpl_%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string Ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

pg::ConnConfig For(pg::ConnConfig cfg, std::string_view dbname, std::string_view user) {
  if (!dbname.empty()) cfg.Set("dbname", std::string(dbname));
  if (!user.empty()) {
    cfg.Set("user", std::string(user));
    cfg.Set("password", "");  // the superuser's password is not theirs
  }
  return cfg;
}

Result<std::unique_ptr<pg::Conn>> Connect(const Context& ctx, const pg::ConnConfig& cfg) {
  return pg::Conn::Connect(ctx, cfg);
}

Error ExecScript(const Context& ctx, pg::Conn& c, std::string_view sql) {
  auto r = c.ExecuteScript(ctx, sql);
  return r.ok() ? Error() : r.error();
}

constexpr std::string_view kCreateRoles = R"sql(
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ostrel_owner') THEN
        CREATE ROLE ostrel_owner LOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'ostrel_app') THEN
        CREATE ROLE ostrel_app LOGIN;
    END IF;
END
$$)sql";

std::mutex template_mu;
bool template_ready = false;  // guarded by template_mu

// Makes sure the roles and the migrated template exist in the cluster.
Error EnsureTemplate(const Context& ctx, const pg::ConnConfig& admin) {
  std::lock_guard lock(template_mu);
  if (template_ready) return {};
  auto conn = Connect(ctx, admin);
  if (!conn.ok()) return Error::Wrap("connecting to DATABASE_URL", conn.error());
  pg::Conn& c = **conn;
  // Held until c closes: other test processes wait here while one builds.
  if (auto r = c.Execute(ctx, "SELECT pg_advisory_lock($1)", pg::Args().Int64(kTemplateLockKey)); !r.ok())
    return r.error();
  if (Error e = ExecScript(ctx, c, kCreateRoles)) return Error::Wrap("creating test roles", e);

  const std::string name = TemplateName();
  auto found = c.Query(ctx, "SELECT 1 FROM pg_database WHERE datname = $1", pg::Args().Text(name));
  if (!found.ok()) return found.error();
  if (found->Size() == 0) {
    const std::string building = name + "_" + std::to_string(::getpid());
    if (Error e = ExecScript(ctx, c, "DROP DATABASE IF EXISTS " + Ident(building))) return e;
    if (Error e = ExecScript(ctx, c, "CREATE DATABASE " + Ident(building) + " OWNER ostrel_owner")) return e;
    {
      auto owner = Connect(ctx, For(admin, building, "ostrel_owner"));
      if (!owner.ok()) return Error::Wrap("connecting as ostrel_owner", owner.error());
      if (Error e = migrations::Run(ctx, **owner)) return Error::Wrap("migrating the template database", e);
    }
    if (Error e = ExecScript(ctx, c, "ALTER DATABASE " + Ident(building) + " RENAME TO " + Ident(name))) return e;
  }
  template_ready = true;
  return {};
}

std::string UniqueName() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "ostrel_t_%d_%d_%04x", static_cast<int>(::getpid()), counter.fetch_add(1),
                salt & 0xffff);
  return buf;
}

}  // namespace

Result<pg::ConnConfig> AdminConfig() {
  const char* url = std::getenv("DATABASE_URL");
  if (url == nullptr || *url == '\0')
    return Error::New(
        "DATABASE_URL is not set: database tests need a PostgreSQL superuser URL (eval \"$(scripts/pg-up)\")");
  auto cfg = pg::ConnConfig::Parse(url);
  if (!cfg.ok()) return Error::Wrap("parsing DATABASE_URL", cfg.error());
  return cfg;
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(const Context& ctx) {
  auto admin = AdminConfig();
  if (!admin.ok()) return admin.error();
  if (Error e = EnsureTemplate(ctx, *admin)) return Error::Wrap("preparing the template database", e);
  auto conn = Connect(ctx, *admin);
  if (!conn.ok()) return conn.error();
  std::string name = UniqueName();
  if (Error e = ExecScript(ctx, **conn,
                           "CREATE DATABASE " + Ident(name) + " TEMPLATE " + Ident(TemplateName()) +
                               " OWNER ostrel_owner STRATEGY FILE_COPY"))
    return Error::Wrap("cloning the template database", e);
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(*admin), std::move(name)));
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::CreateEmpty(const Context& ctx, std::string_view owner) {
  auto admin = AdminConfig();
  if (!admin.ok()) return admin.error();
  if (Error e = EnsureTemplate(ctx, *admin)) return Error::Wrap("preparing the test roles", e);
  auto conn = Connect(ctx, *admin);
  if (!conn.ok()) return conn.error();
  std::string name = UniqueName();
  if (Error e = ExecScript(ctx, **conn, "CREATE DATABASE " + Ident(name) + " OWNER " + Ident(owner)))
    return Error::Wrap("creating an empty database", e);
  return std::unique_ptr<TestDatabase>(new TestDatabase(std::move(*admin), std::move(name)));
}

TestDatabase::~TestDatabase() {
  conn_.reset();
  auto ctx = Context().WithTimeout(std::chrono::seconds(30));
  auto conn = Connect(ctx, admin_);
  if (conn.ok()) (void)ExecScript(ctx, **conn, "DROP DATABASE IF EXISTS " + Ident(name_) + " WITH (FORCE)");
}

std::string TestDatabase::DsnAs(std::string_view user) const { return For(admin_, name_, user).ToConnString(); }

Result<pg::Rows> TestDatabase::Exec(std::string_view sql) {
  auto ctx = Context().WithTimeout(std::chrono::seconds(60));
  if (!conn_) {
    auto c = Connect(ctx, For(admin_, name_, ""));
    if (!c.ok()) return c.error();
    conn_ = std::move(*c);
  }
  return conn_->ExecuteScript(ctx, sql);
}

// ---- DatabaseTest ----

void DatabaseTest::SetUp() {
  ctx_ = Context().WithTimeout(std::chrono::seconds(60));
  auto db = TestDatabase::Create(ctx_);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  db_ = std::move(*db);
  auto st = Store::New(ctx_, db_->AppDsn(), 4, 0, std::chrono::nanoseconds(0), std::chrono::nanoseconds(0));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  store_ = std::move(*st);
}

void DatabaseTest::TearDown() {
  if (store_) store_->Close();
  store_.reset();
  db_.reset();
}

pg::Rows DatabaseTest::Sql(std::string_view sql) {
  auto r = db_->Exec(sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().Text();
  return r.ok() ? std::move(*r) : pg::Rows();
}

std::string DatabaseTest::SqlValue(std::string_view sql) {
  pg::Rows rows = Sql(sql);
  if (rows.Size() == 0) return "";
  std::optional<std::string> v;
  auto r = rows.Row(0);
  r.ScanText(v);
  return v.value_or("");
}

}  // namespace ostrel::store::testing
