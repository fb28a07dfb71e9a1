// Parameter encoding and row decoding for PostgreSQL's text format.
//
// Parameters are sent as text, except bytea which travels in binary so bytes
// 0x00 and invalid UTF-8 survive. Results are read in text format and decoded
// by the column's type:
//   bigint/integer/smallint -> int64_t, int32_t (range-checked)
//   boolean                 -> bool
//   text, jsonb, json       -> std::string (jsonb comes back normalised by the
//                              server: never compare or hash it byte-wise)
//   bytea                   -> std::string of raw bytes (NULL reads as empty)
//   timestamptz             -> ostrel::Time, microsecond precision, UTC
//   inet                    -> std::string such as "10.0.0.1" or "::1"
//   text[]                  -> std::vector<std::string>
//   uuid                    -> Uuid (16 bytes)
// A nullable column reads into std::optional<T>. Connections run with
// TimeZone UTC and DateStyle ISO so the timestamp text form is fixed.
#pragma once

#include <libpq-fe.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::store::pg {

using Uuid = std::array<uint8_t, 16>;

// Canonical 36-character lower-case text, and back (case-insensitive).
std::string UuidToString(const Uuid& u);
Result<Uuid> ParseUuid(std::string_view text);

// Positional statement parameters ($1, $2, ...) in the order they are added.
// Empty bytes and empty JSON are sent as NULL, matching a nil byte slice.
// Text-format values travel as C strings, so one holding a NUL byte would
// reach the server cut short; Check refuses such a statement instead.
class Args {
 public:
  Args& Null();
  Args& Int64(int64_t v);
  Args& Int32(int32_t v);
  Args& Bool(bool v);
  Args& Text(std::string_view v);
  Args& Bytes(std::string_view v);
  Args& Json(std::string_view v);
  Args& Time(const ostrel::Time& v);  // sent truncated to microseconds, UTC
  // An IP address; an IPv6 zone ("%eth0") is dropped, the column type refuses it.
  Args& Inet(std::string_view ip);
  Args& TextArray(const std::vector<std::string>& v);
  Args& Uuid(const pg::Uuid& v);

  Args& OptInt64(const std::optional<int64_t>& v) { return v ? Int64(*v) : Null(); }
  Args& OptInt32(const std::optional<int32_t>& v) { return v ? Int32(*v) : Null(); }
  Args& OptText(const std::optional<std::string>& v) { return v ? Text(*v) : Null(); }
  Args& OptTime(const std::optional<ostrel::Time>& v) { return v ? Time(*v) : Null(); }
  Args& OptInet(const std::optional<std::string>& v) { return v ? Inet(*v) : Null(); }
  Args& OptUuid(const std::optional<pg::Uuid>& v) { return v ? Uuid(*v) : Null(); }

  int Size() const { return static_cast<int>(values_.size()); }
  // ErrNulInText (wrapped with the parameter's number) when a value sent in
  // text format contains a NUL byte; bytes are binary and may hold any byte.
  [[nodiscard]] Error Check() const;
  // Arrays for PQsendQueryParams; valid until the next change.
  std::vector<const char*> ValuePointers() const;
  std::vector<int> Lengths() const;
  const std::vector<int>& Formats() const { return formats_; }

 private:
  Args& Add(std::string v, int format);
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
};

// Reads the columns of one result row, left to right, one Scan per column.
// The first failure is kept and later Scans do nothing; Finish reports it and
// also fails when not every column was read.
class RowReader {
 public:
  RowReader(const PGresult* res, int row) : res_(res), row_(row) {}

  RowReader& Scan(int64_t& out);
  RowReader& Scan(int32_t& out);
  RowReader& Scan(bool& out);
  RowReader& Scan(std::string& out);
  RowReader& Scan(ostrel::Time& out);
  RowReader& Scan(std::vector<std::string>& out);
  RowReader& Scan(pg::Uuid& out);
  template <typename T>
  RowReader& Scan(std::optional<T>& out) {
    if (err_) return *this;
    if (col_ < Columns() && PQgetisnull(res_, row_, col_)) {
      out.reset();
      ++col_;
      return *this;
    }
    T v{};
    Scan(v);
    if (!err_) out = std::move(v);
    return *this;
  }

  // The column's text form whatever its type (nullopt for NULL).
  RowReader& ScanText(std::optional<std::string>& out);

  [[nodiscard]] Error Finish() const;

 private:
  int Columns() const { return PQnfields(res_); }
  // The next column's text, or nullptr for NULL; fails past the last column.
  const char* Next(Oid* type, bool* is_null);
  void Fail(int col, std::string why);

  const PGresult* res_;
  int row_;
  int col_ = 0;
  Error err_;
};

// A complete statement result. The connection is free again once a result
// exists, so Rows may outlive the lease it came from. Copies share the result.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<PGresult> res) : res_(std::move(res)) {}

  int Size() const { return res_ ? PQntuples(res_.get()) : 0; }
  RowReader Row(int i) const { return RowReader(res_.get(), i); }
  // The command tag, such as "UPDATE 3".
  std::string CommandTag() const;
  // The number from the command tag (0 when it has none).
  int64_t RowsAffected() const;

 private:
  std::shared_ptr<PGresult> res_;
};

// Text codecs, shared with tests.
std::string FormatTimestamp(const ostrel::Time& t);  // "2006-01-02T15:04:05.999999Z"
Result<ostrel::Time> ParseTimestamp(std::string_view text);
Result<std::string> DecodeByteaHex(std::string_view text);
std::string EncodeTextArray(const std::vector<std::string>& v);
Result<std::vector<std::string>> DecodeTextArray(std::string_view text);

}  // namespace ostrel::store::pg
