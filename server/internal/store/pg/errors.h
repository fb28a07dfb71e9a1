// Error values of the PostgreSQL layer.
//
// Statement failures keep the server's primary message and SQLSTATE code in
// one line: "ERROR: duplicate key value violates unique constraint ... (SQLSTATE
// 23505)". DETAIL and HINT lines are left out on purpose: they echo row values,
// and these texts may reach clients and logs. Connection-string texts never
// carry a password.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::store::pg {

// "no rows in result set": a one-row statement matched nothing. Test with Is.
const Error& ErrNoRows();
// "text contains a NUL byte": a text parameter PostgreSQL cannot hold.
const Error& ErrNulInText();
// "closed pool": the pool was closed before or while waiting for a connection.
const Error& ErrPoolClosed();
// "timed out waiting for a free database connection": every connection the
// pool may open was busy (or refused by the server) for the pool's whole wait.
const Error& ErrPoolTimeout();

// The five-character SQLSTATE of a statement error ("23505"), found through any
// prefixes added by callers; empty for other errors.
std::string SqlState(const Error& err);

// SQLSTATE codes callers commonly tell apart.
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kRaiseException = "P0001";

// The error of a failed statement result.
Error ResultError(const PGresult* res);
// The connection's last error, folded onto one line.
Error ConnectionError(const PGconn* conn);
// A connection-string parse error of libpq with every quoted fragment (which
// may be the whole URL or a piece of the password) replaced by "[redacted]".
Error DsnParseError(std::string_view libpq_message);

}  // namespace ostrel::store::pg
