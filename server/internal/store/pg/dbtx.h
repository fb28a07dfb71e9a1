// DBTX: the database handle that named statements run on.
//
// A pool, a leased connection and a single connection all implement it, so a
// statement neither knows nor cares where its connection comes from. Every
// call takes the caller's Context: a statement still running when the context
// is cancelled or its deadline passes is cancelled on the server and the call
// returns the context's own error.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/store/pg/codec.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::store::pg {

struct CommandTag {
  std::string text;  // "DELETE 3"
  int64_t rows_affected = 0;
};

// The result of a one-row statement, scanned later.
class Row {
 public:
  Row(Error err, Rows rows) : err_(std::move(err)), rows_(std::move(rows)) {}

  // Runs fn(RowReader&) on the first row and returns the statement's error,
  // ErrNoRows when there was no row, or the reader's scan error.
  template <typename Fn>
  Error Scan(Fn&& fn) const {
    if (err_) return err_;
    if (rows_.Size() == 0) return ErrNoRows();
    RowReader r = rows_.Row(0);
    fn(r);
    return r.Finish();
  }

 private:
  Error err_;
  Rows rows_;
};

class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs one statement with positional parameters and returns its whole result.
  virtual Result<Rows> Execute(const Context& ctx, std::string_view sql, const Args& args) = 0;

  Result<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) {
    auto r = Execute(ctx, sql, args);
    if (!r.ok()) return r.error();
    return CommandTag{r->CommandTag(), r->RowsAffected()};
  }
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) {
    return Execute(ctx, sql, args);
  }
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {}) {
    auto r = Execute(ctx, sql, args);
    if (!r.ok()) return Row(r.error(), Rows());
    return Row(Error(), std::move(*r));
  }
};

}  // namespace ostrel::store::pg
