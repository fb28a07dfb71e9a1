#include "server/internal/store/pg/conn.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::store::pg {
namespace {

constexpr auto kNoLimit = std::chrono::hours(24 * 365);
// How long a cancelled statement may take to wind down before the connection
// is given up; the server normally answers a cancel request at once.
constexpr auto kCancelGrace = std::chrono::seconds(5);

constexpr std::string_view kSessionSetup =
    "SET TimeZone TO 'UTC'; SET DateStyle TO 'ISO, MDY'; SET bytea_output TO 'hex'";

// poll() timeout for ctx: -1 without a deadline.
int WaitMs(const Context& ctx) { return ctx.Remaining() ? ctx.BoundMs(kNoLimit) : -1; }

}  // namespace

// ---- ConnConfig ----

Result<ConnConfig> ConnConfig::Parse(std::string_view dsn) {
  std::string text(dsn);
  char* errmsg = nullptr;
  PQconninfoOption* opts = PQconninfoParse(text.c_str(), &errmsg);
  if (opts == nullptr) {
    Error err = errmsg ? DsnParseError(errmsg) : Error::New("out of memory parsing connection string");
    if (errmsg) PQfreemem(errmsg);
    return err;
  }
  ConnConfig cfg;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o)
    if (o->val != nullptr) cfg.params_.emplace_back(o->keyword, o->val);
  PQconninfoFree(opts);
  return cfg;
}

void ConnConfig::Set(std::string_view keyword, std::string value) {
  for (auto& [k, v] : params_) {
    if (k == keyword) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::string(keyword), std::move(value));
}

std::string ConnConfig::Get(std::string_view keyword) const {
  for (const auto& [k, v] : params_)
    if (k == keyword) return v;
  return "";
}

std::string ConnConfig::ToConnString() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    if (!out.empty()) out.push_back(' ');
    out.append(k).append("='");
    for (char c : v) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  return out;
}

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnConfig& cfg) {
  if (Error e = ctx.Err()) return e;
  std::vector<const char*> keys, values;
  bool has_encoding = false, has_app = false;
  for (const auto& [k, v] : cfg.Params()) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
    has_encoding |= k == "client_encoding";
    has_app |= k == "application_name" || k == "fallback_application_name";
  }
  if (!has_encoding) {
    keys.push_back("client_encoding");
    values.push_back("UTF8");
  }
  if (!has_app) {
    keys.push_back("fallback_application_name");
    values.push_back("ostrel");
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (raw == nullptr) return Error::New("out of memory allocating a database connection");
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) return ConnectionError(raw);

  const int wake = ctx.WakeFd();
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return ConnectionError(raw);
    pollfd fds[2] = {{PQsocket(raw), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, WaitMs(ctx));
    if (n < 0 && errno != EINTR) return Error::New(std::string("waiting for database connection: ") + strerror(errno));
    if (Error e = ctx.Err()) return e;
    if (n > 0 && fds[0].revents != 0) st = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 1) != 0) return ConnectionError(raw);
  // libpq prints server notices on stderr by default; the server's standard
  // output and error carry only its own log lines.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  auto setup = conn->ExecuteScript(ctx, kSessionSetup);
  if (!setup.ok()) return setup.error();
  return conn;
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

bool Conn::AliveWhileIdle() {
  if (!Reusable()) return false;
  // A server ending the session sends an error and then closes; libpq notices
  // the close only on a later read, so keep reading while data is waiting.
  for (int i = 0; i < 4 && Reusable(); ++i) {
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    if (!PQconsumeInput(conn_)) broken_ = true;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return Reusable();
}

Error Conn::WatchWhileIdle(const Context& ctx) {
  const int wake = ctx.WakeFd();
  while (AliveWhileIdle()) {
    if (ctx.Done()) return {};
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, WaitMs(ctx)) < 0 && errno != EINTR) {
      broken_ = true;
      return Error::New(std::string("watching database connection: ") + strerror(errno));
    }
  }
  return ConnectionError(conn_);
}

void Conn::Cancel() {
  PGcancel* c = PQgetCancel(conn_);
  if (c == nullptr) return;
  char buf[256];
  (void)PQcancel(c, buf, sizeof buf);  // best effort: the grace period covers a lost request
  PQfreeCancel(c);
}

Result<Rows> Conn::Execute(const Context& ctx, std::string_view sql, const Args& args) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return Error::New("database connection is closed or broken");
  if (Error e = ctx.Err()) return e;
  if (Error e = args.Check()) return e;
  std::string text(sql);
  auto values = args.ValuePointers();
  auto lengths = args.Lengths();
  if (!sql.starts_with(kNamedQueryMark)) {
    return AwaitSent(ctx, PQsendQueryParams(conn_, text.c_str(), args.Size(), nullptr, values.data(), lengths.data(),
                                            args.Formats().data(), 0));
  }
  for (bool again = false;; again = true) {
    auto name = Prepared(ctx, text);
    if (!name.ok()) return name.error();
    auto rows = AwaitSent(ctx, PQsendQueryPrepared(conn_, name->c_str(), args.Size(), values.data(), lengths.data(),
                                                   args.Formats().data(), 0));
    if (rows.ok() || again) return rows;
    // A statement deallocated behind our back (DEALLOCATE ALL, DISCARD ALL),
    // or one whose tables changed their columns under it (a newer version's
    // migration), is prepared once more.
    const std::string state = SqlState(rows.error());
    if (state != "26000" && state != "0A000") return rows;
    prepared_.erase(text);
  }
}

Result<std::string> Conn::Prepared(const Context& ctx, const std::string& text) {
  if (auto it = prepared_.find(text); it != prepared_.end()) return it->second;
  std::string name = "ostrel_" + std::to_string(++statements_made_);
  auto done = AwaitSent(ctx, PQsendPrepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
  if (!done.ok()) return done.error();  // nothing was made: the next run tries again
  prepared_.emplace(text, name);
  return name;
}

Result<Rows> Conn::ExecuteScript(const Context& ctx, std::string_view sql) {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return Error::New("database connection is closed or broken");
  if (Error e = ctx.Err()) return e;
  std::string text(sql);
  return AwaitSent(ctx, PQsendQuery(conn_, text.c_str()));
}

Result<Rows> Conn::AwaitSent(const Context& ctx, bool sent) {
  if (!sent) {
    Error err = ConnectionError(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return err;
  }
  return Await(ctx);
}

Result<Rows> Conn::Await(const Context& ctx) {
  const int wake = ctx.WakeFd();
  bool cancel_sent = false;
  Clock::time_point give_up{};
  std::shared_ptr<PGresult> last;
  Error first_err;
  for (;;) {
    int pending = PQflush(conn_);  // 0 sent, 1 more to send, -1 failed
    if (pending < 0 || !PQconsumeInput(conn_)) {
      broken_ = true;
      return ConnectionError(conn_);
    }
    while (!PQisBusy(conn_)) {
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
        // A statement stopped by our cancel request reports the context's
        // reason, not the server's "canceling statement due to user request".
        if (first_err && cancel_sent) return ctx.Err() ? ctx.Err() : first_err;
        if (first_err) return first_err;
        return Rows(std::move(last));
      }
      std::shared_ptr<PGresult> res(r, PQclear);
      switch (PQresultStatus(r)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: last = std::move(res); break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: broken_ = true; return Error::New("COPY statements are not supported");
        default:
          if (!first_err) first_err = ResultError(r);
      }
    }

    pollfd fds[2] = {{PQsocket(conn_), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0}, {wake, POLLIN, 0}};
    int timeout;
    if (cancel_sent) {
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(give_up - Clock::now(), Clock::duration::zero()))
              .count());
    } else {
      timeout = WaitMs(ctx);
    }
    int n = ::poll(fds, cancel_sent ? 1 : 2, timeout);
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      return Error::New(std::string("waiting for database result: ") + strerror(errno));
    }
    if (!cancel_sent && ctx.Done()) {
      Cancel();
      cancel_sent = true;
      give_up = Clock::now() + kCancelGrace;
    } else if (cancel_sent && Clock::now() >= give_up) {
      broken_ = true;  // state unknown: the owner must not reuse it
      return ctx.Err();
    }
  }
}

}  // namespace ostrel::store::pg
