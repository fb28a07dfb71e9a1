// Test support: a fresh, fully migrated database for each test.
//
// DATABASE_URL must name a PostgreSQL superuser connection (scripts/pg-up and
// scripts/test provide one; its roles log in without passwords). Without it
// the helpers fail the test: database tests never skip.
//
// On first use in a cluster the helper creates the roles "ostrel_owner" and
// "ostrel_app" (when missing) and a template database migrated as
// "ostrel_owner". The template's name carries a digest of the migration files,
// so it is built once per cluster and schema, under an advisory lock that
// makes parallel test processes wait for the one building it. Every
// TestDatabase is then a cheap clone of that template, dropped when destroyed.
//
// Typical use:
//
//   class UsersTest : public ostrel::store::testing::DatabaseTest {};
//   TEST_F(UsersTest, CreatesUser) {
//     auto u = Q().CreateUser(Ctx(), {...});                   // as ostrel_app
//     ASSERT_TRUE(u.ok()) << u.error().Text();
//     auto rows = Sql("SELECT count(*) FROM users");          // as superuser
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/pg/conn.h"
#include "server/internal/store/store.h"

namespace ostrel::store::testing {

// The superuser connection settings from DATABASE_URL, or an error naming
// the missing variable.
Result<pg::ConnConfig> AdminConfig();

class TestDatabase {
 public:
  // Clones the migrated template (building it first if needed).
  static Result<std::unique_ptr<TestDatabase>> Create(const Context& ctx);
  // Creates an empty database with no schema (for migration tests), owned by
  // the given role.
  static Result<std::unique_ptr<TestDatabase>> CreateEmpty(const Context& ctx, std::string_view owner);
  ~TestDatabase();  // drops the database, ending any session still on it

  const std::string& Name() const { return name_; }
  // Connection strings for this database.
  std::string AdminDsn() const { return DsnAs(""); }  // the DATABASE_URL user
  std::string OwnerDsn() const { return DsnAs("ostrel_owner"); }
  std::string AppDsn() const { return DsnAs("ostrel_app"); }
  std::string DsnAs(std::string_view user) const;

  // Runs SQL (any number of statements) as the superuser; the last result.
  Result<pg::Rows> Exec(std::string_view sql);

 private:
  TestDatabase(pg::ConnConfig admin, std::string name) : admin_(std::move(admin)), name_(std::move(name)) {}

  pg::ConnConfig admin_;
  std::string name_;
  std::unique_ptr<pg::Conn> conn_;  // superuser session, opened on first Exec
};

// A gtest fixture giving each test its own database and a Store connected as
// "ostrel_app", the role the server runs as.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A context bounding each database call of a test (60 s).
  Context Ctx() const { return ctx_; }
  TestDatabase& Db() { return *db_; }
  Store& StoreRef() { return *store_; }
  gen::Queries& Q() { return store_->Queries(); }
  // Runs SQL as the superuser and fails the test on error.
  pg::Rows Sql(std::string_view sql);
  // The first column of the first row as text ("" for NULL or no row).
  std::string SqlValue(std::string_view sql);

 private:
  Context ctx_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<Store> store_;
};

}  // namespace ostrel::store::testing
