// A row record declared once, as a table of its columns: the table's name
// and each column bound to the member it is read into, in the table's column
// order. Both the column list of the statement text and the scanner come
// from it:
//
//   inline constexpr pg::Record kMonitorRow{
//       "monitors",
//       pg::Col("id", &Monitor::id),
//       pg::Col("name", &Monitor::name),
//   };
//   constexpr std::string_view kGetMonitor =
//       pg::kSql<"SELECT ", pg::kColumnList<kMonitorRow>, " FROM monitors WHERE id = $1">;
//   kMonitorRow.Scan(reader, monitor);  // each column into its member, in table order
//
// Every member's type is one RowReader::Scan reads. Tables are constant data
// and safe to share between threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "server/internal/store/pg/codec.h"
#include "server/internal/store/pg/sql_text.h"

namespace ostrel::store::pg {

// One column: its name and the member of R it is read into.
template <typename R, typename M>
struct Column {
  std::string_view name;
  M R::*member;
};

template <typename R, typename M>
constexpr Column<R, M> Col(std::string_view name, M R::*member) {
  return {name, member};
}

template <typename R, typename... M>
class Record {
 public:
  constexpr Record(std::string_view table, Column<R, M>... columns) : table_(table), columns_(columns...) {}

  constexpr std::string_view Table() const { return table_; }

  // Reads the row's columns into v in table order; the reader keeps the
  // first failure for its Finish.
  void Scan(RowReader& r, R& v) const {
    std::apply([&](const auto&... c) { (r.Scan(v.*c.member), ...); }, columns_);
  }

  // Calls fn(column) for each column in table order.
  template <typename Fn>
  constexpr void ForEachColumn(Fn&& fn) const {
    std::apply([&](const auto&... c) { (fn(c), ...); }, columns_);
  }

  // The length of "a, b, c" over the column names.
  constexpr size_t ColumnListSize() const {
    size_t size = 0;
    ForEachColumn([&](const auto& c) { size += (size == 0 ? 0 : 2) + c.name.size(); });
    return size;
  }

 private:
  std::string_view table_;
  std::tuple<Column<R, M>...> columns_;
};

// "id, name, ...": the record's column names in table order, for statements
// that select, return or insert whole rows.
template <const auto& record>
inline constexpr auto kColumnList = [] {
  SqlText<record.ColumnListSize()> out;
  char* end = out.chars;
  record.ForEachColumn([&](const auto& c) {
    if (end != out.chars) end = std::copy_n(", ", 2, end);
    end = std::copy(c.name.begin(), c.name.end(), end);
  });
  return out;
}();

}  // namespace ostrel::store::pg
