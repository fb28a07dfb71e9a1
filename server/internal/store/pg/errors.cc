/*
 * Turns libpq failures into one-line Error values and holds the package's fixed sentinel errors.
 * Server and connection messages pass through OneLine before they become error text, so line
 * breaks and tabs in them do not survive. ResultError appends the code as "(SQLSTATE 23505)", and
 * SqlState later finds it by searching the finished text for that same mark, so the two must
 * change together.
 */
#include "server/internal/store/pg/errors.h"

#include <cctype>

namespace ostrel::store::pg {
namespace {

// Collapses libpq's multi-line texts ("...failed: Connection refused\n\tIs the
// server running...\n") to one line with single blanks.
std::string OneLine(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\t') {
      pending_space = true;
      continue;
    }
    // The blank is written only once another character follows, so breaks at the start or end of
    // the text leave nothing behind.
    if (pending_space && !out.empty() && out.back() != ' ') out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

const Error& ErrNoRows() {
  static const Error e = Error::New("no rows in result set");
  return e;
}

const Error& ErrNulInText() {
  static const Error e = Error::New("text contains a NUL byte");
  return e;
}

const Error& ErrPoolTimeout() {
  static const Error e = Error::New("timed out waiting for a free database connection");
  return e;
}

const Error& ErrPoolClosed() {
  static const Error e = Error::New("closed pool");
  return e;
}

std::string SqlState(const Error& err) {
  const std::string& t = err.Text();
  static constexpr std::string_view kMark = "(SQLSTATE ";
  size_t at = t.rfind(kMark);
  // Searching from the end prefers the appended code to a similar mark inside the message. After
  // the 10-character mark there must be room for five code characters and ")": a bare "(SQLSTATE
  // 23505)" is 16 long and just fits.
  if (at == std::string::npos || at + kMark.size() + 6 > t.size()) return "";
  std::string code = t.substr(at + kMark.size(), 5);
  if (t[at + kMark.size() + 5] != ')') return "";
  for (char c : code)
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
  return code;
}

Error ResultError(const PGresult* res) {
  if (res == nullptr) return Error::New("out of memory");
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    // Errors made by libpq itself (lost connection) carry only a message.
    std::string msg = OneLine(PQresultErrorMessage(res));
    return Error::New(msg.empty() ? "unknown database error" : msg);
  }
  std::string text = severity ? severity : "ERROR";
  text.append(": ").append(OneLine(primary));
  if (code) text.append(" (SQLSTATE ").append(code).append(")");
  return Error::New(std::move(text));
}

Error ConnectionError(const PGconn* conn) {
  std::string msg = conn ? OneLine(PQerrorMessage(conn)) : "out of memory";
  return Error::New(msg.empty() ? "database connection failed" : msg);
}

Error DsnParseError(std::string_view libpq_message) {
  std::string in = OneLine(libpq_message);
  std::string out;
  size_t i = 0;
  // For example, missing "=" after "abc" keeps the "=" but comes out as missing "=" after
  // "[redacted]".
  while (i < in.size()) {
    if (in[i] != '"') {
      out.push_back(in[i++]);
      continue;
    }
    size_t close = in.find('"', i + 1);
    // With no closing quote the rest of the text counts as quoted; close then fails the size test
    // below, so even a single character is redacted.
    if (close == std::string::npos) close = in.size();
    // A lone quoted character ("]") is syntax, not input worth hiding.
    if (close - i - 1 <= 1 && close < in.size()) {
      out.append(in, i, close - i + 1);
    } else {
      out.append("\"[redacted]\"");
    }
    i = close + 1;
  }
  if (out.empty()) out = "invalid connection string";
  return Error::New(std::move(out));
}

}  // namespace ostrel::store::pg
