// Each row record against its table in the migrated database: the same
// columns in the same order, each read into a member that can hold it.
#include "server/internal/store/gen/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/internal/store/testing/test_database.h"

namespace ostrel::store::gen::internal {
namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The column types (by udt_name) a member of type M is meant to read.
template <typename M>
std::vector<std::string_view> TypesFor() {
  if constexpr (IsOptional<M>::value)
    return TypesFor<typename M::value_type>();
  else if constexpr (std::is_same_v<M, int64_t>)
    return {"int8"};
  else if constexpr (std::is_same_v<M, int32_t>)
    return {"int4"};
  else if constexpr (std::is_same_v<M, bool>)
    return {"bool"};
  else if constexpr (std::is_same_v<M, std::string>)
    return {"text", "jsonb", "bytea", "inet"};
  else if constexpr (std::is_same_v<M, Time>)
    return {"timestamptz"};
  else if constexpr (std::is_same_v<M, std::vector<std::string>>)
    return {"_text"};
  else if constexpr (std::is_same_v<M, pg::Uuid>)
    return {"uuid"};
  else
    static_assert(!sizeof(M), "no column type known for this member type");
}

class RowsTest : public testing::DatabaseTest {
 protected:
  template <typename R, typename... M>
  void ExpectMatchesTable(const pg::Record<R, M...>& record) {
    SCOPED_TRACE(std::string(record.Table()));
    // The table names are rows.h's constants, so quoting them inline is safe.
    pg::Rows table =
        Sql("SELECT column_name::text, udt_name::text, is_nullable::text FROM information_schema.columns"
            " WHERE table_schema = 'public' AND table_name = '" +
            std::string(record.Table()) + "' ORDER BY ordinal_position");
    std::vector<std::string> names, types, nullable;
    for (int i = 0; i < table.Size(); ++i) {
      pg::RowReader r = table.Row(i);
      r.Scan(names.emplace_back()).Scan(types.emplace_back()).Scan(nullable.emplace_back());
      ASSERT_FALSE(r.Finish()) << r.Finish().Text();
    }

    std::vector<std::string> described;
    record.ForEachColumn([&](const auto& c) { described.emplace_back(c.name); });
    ASSERT_EQ(described, names) << "columns or their order differ from the table";

    size_t i = 0;
    record.ForEachColumn([&](const auto& c) {
      using Member = std::remove_cvref_t<decltype(std::declval<R&>().*c.member)>;
      const auto allowed = TypesFor<Member>();
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), types[i]), allowed.end())
          << c.name << " is " << types[i] << ", which its member's type does not hold";
      // NULL would fail the read, except bytea's, which reads as empty.
      if (nullable[i] == "YES" && types[i] != "bytea") {
        EXPECT_TRUE(IsOptional<Member>::value) << c.name << " may be NULL but its member is not optional";
      }
      ++i;
    });
  }
};

TEST_F(RowsTest, EveryRecordMatchesItsMigratedTable) {
  ExpectMatchesTable(kUserRow);
  ExpectMatchesTable(kUserTotpRow);
  ExpectMatchesTable(kMonitorRow);
  ExpectMatchesTable(kMonitorStateRow);
  ExpectMatchesTable(kSessionRow);
  ExpectMatchesTable(kAuthTokenRow);
  ExpectMatchesTable(kApiKeyRow);
  ExpectMatchesTable(kAuditLogRow);
  ExpectMatchesTable(kEventLogRow);
  ExpectMatchesTable(kIncidentRow);
  ExpectMatchesTable(kIncidentEventRow);
  ExpectMatchesTable(kBootstrapTokenRow);
}

}  // namespace
}  // namespace ostrel::store::gen::internal
