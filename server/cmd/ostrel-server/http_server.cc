/*
 * Serves HTTP with Boost.Asio and Beast: Listen binds the sockets, Serve runs the accept loops on
 * the I/O threads, and each accepted socket becomes a Conn coroutine on its own strand. A Conn
 * parses a request, passes it to a separate handler pool, so that a slow handler holds up no I/O
 * thread, and writes the reply. The set of open connections and the stopping flag change under one
 * mutex, which lets Shutdown wait for the set to empty. Serve blocks until Shutdown or a fatal
 * accept error stops the io_context, and it can run only once.
 */
#include "server/cmd/ostrel-server/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "core/pkg/runtime/text.h"

namespace ostrel::servercmd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing, so the loops
// below can choose a reply or a retry by the code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// "Address already in use" -> "address already in use", as error texts read here.
std::string LowerFirst(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsWildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// A dual-stack socket reports IPv4 peers as ::ffff:a.b.c.d; record them as IPv4.
std::string PeerText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return JoinHostPort(a.to_string(), std::to_string(ep.port()));
}

// Accept failures that pass (too many open files, a peer that gave up).
bool TransientAcceptError(const boost::system::error_code& ec) {
  // These make AcceptLoop wait and try again; any other code ends the whole server through Fail.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::connection_reset;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  // Removes every field of that name in any case, so exactly one is left. The new one goes to the
  // end, not to the old position.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  Add(std::move(name), std::move(value));
}

// Returns the first match; an absent field gives nullopt, which differs from one with an empty
// value.
std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

struct Conn;

// Two groups of threads work on this state: those in ioc run the accept and connection code, those
// in pool run the handlers. Both reach it by plain reference or pointer, so it has to outlive
// them.
struct HttpServer::Impl {
  // The thread counts come from opts, which is declared before ioc and pool and so is already set,
  // while o has been moved from. A count of zero or less becomes one.
  Impl(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        ioc(std::max(1, opts.io_threads)),
        pool(static_cast<size_t>(std::max(1, opts.handler_threads))),
        handler_ctx(Context::Background().WithCancel()) {}
  ~Impl();

  Response Call(const Request& req) const;
  bool Add(const std::shared_ptr<Conn>& c);
  void Remove(const std::shared_ptr<Conn>& c);
  void Fail(Error err);
  void CloseAcceptors();
  asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor);
  std::vector<std::shared_ptr<Conn>> Snapshot();

  ServerOptions opts;
  Handler handler;
  asio::io_context ioc;
  asio::thread_pool pool;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Keeps ioc.run() from returning while there is nothing to do; reset when the server stops.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  Context handler_ctx;  // cancelled when the server stops for good
  // Written under mu but also read without it by the accept and connection loops, hence atomic.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  // guarded by mu:
  std::unordered_set<std::shared_ptr<Conn>> conns;
  Error fatal;
  bool served = false;
};

// One connection. Everything but the handler call runs on the connection's
// strand, so its members need no lock.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(HttpServer::Impl& s, tcp::socket sock, std::string peer)
      : srv(s), stream(std::move(sock)), remote(std::move(peer)) {}

  asio::awaitable<void> Run();
  asio::awaitable<void> Loop();
  asio::awaitable<Response> RunHandler(Request req);
  asio::awaitable<void> WriteError(int status, std::string_view body, unsigned version);

  // Both run on the strand (posted by Shutdown).
  void CloseIfIdle() {
    // The cancelled wait ends Loop with an error. A connection in the middle of a request is left
    // alone and closes after its reply, because Loop stops keeping connections alive once stopping
    // is set.
    if (idle) stream.cancel();
  }
  void ForceClose() {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }

  HttpServer::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string remote;
  bool idle = false;  // waiting for the first byte of a request
};

asio::awaitable<void> Conn::Run() {
  // Remove drops the set's reference, which may be the last one besides this, while the coroutine
  // still uses the members.
  auto self = shared_from_this();
  try {
    co_await Loop();
  } catch (...) {
    // A connection's failure ends only that connection.
  }
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
  srv.Remove(self);
}

// Answers a request that the parser refused. The connection cannot be used for another request
// after that, so the reply says close and each caller returns next; the outcome of the write
// therefore does not matter. The version is given as Beast counts it, 11 for HTTP/1.1.
asio::awaitable<void> Conn::WriteError(int status, std::string_view body, unsigned version) {
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(body);
  res.prepare_payload();
  stream.expires_after(srv.opts.write_timeout);
  co_await http::async_write(stream, res, kTuple);
}

// A plain function rather than a capturing lambda: g++ 12 mishandles lambda
// coroutines whose captures are moved into a co_spawn frame.
asio::awaitable<Response> CallHandler(const HttpServer::Impl* s, Request req) { co_return s->Call(req); }

// Only the coroutine waits for the handler, not its I/O thread, and it resumes on the connection's
// strand with the reply.
asio::awaitable<Response> Conn::RunHandler(Request req) {
  co_return co_await asio::co_spawn(srv.pool, CallHandler(&srv, std::move(req)), asio::use_awaitable);
}

// Handles the connection's requests one after another. The header and body deadlines count from
// start rather than from the last byte, so a client cannot extend them by sending slowly.
asio::awaitable<void> Conn::Loop() {
  const ServerOptions& o = srv.opts;
  Clock::time_point start = Clock::now();
  for (bool first = true;; first = false) {
    // Bytes already in the buffer were read along with the previous request and begin the next
    // one, so there is nothing to wait for.
    if (buffer.size() == 0) {
      if (srv.stopping) co_return;
      idle = true;
      if (first) {
        stream.expires_at(start + o.read_header_timeout);
      } else {
        stream.expires_after(o.idle_timeout);
      }
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(8192), kTuple);
      idle = false;
      if (ec) co_return;
      buffer.commit(n);
      // The idle time between two requests must not count against the header deadline of the later
      // one.
      if (!first) start = Clock::now();
    }

    // A parser handles a single message, so each round needs a new one with its limits set before
    // reading.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
    parser.body_limit(o.max_body_bytes);
    stream.expires_at(start + o.read_header_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (hec == http::error::header_limit) {
      co_await WriteError(431, "431 Request Header Fields Too Large", 11);
      co_return;
    }
    if (hec == http::error::end_of_stream || hec == http::error::partial_message) co_return;
    // Beast's parse errors share one category and bad_target merely stands for it here. The
    // comparison separates a malformed request, which gets a reply, from a timeout or socket
    // error, which gets none.
    if (hec && hec.category() == http::make_error_code(http::error::bad_target).category()) {
      co_await WriteError(400, "400 Bad Request", 11);
      co_return;
    }
    if (hec) co_return;  // timeout or a broken connection

    const unsigned version = parser.get().version();
    if (!parser.is_done()) {
      // Such a client may hold its body back until it is told to go on, so this reply has to
      // precede the read.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, version};
        stream.expires_after(o.write_timeout);
        auto [cec, cn] = co_await http::async_write(stream, cont, kTuple);
        if (cec) co_return;
      }
      stream.expires_at(start + o.read_timeout);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec == http::error::body_limit) {
        co_await WriteError(413, "413 Request Entity Too Large", version);
        co_return;
      }
      // partial_message belongs to the same category but means that the client left in the middle
      // of the body, so it gets no reply.
      if (bec && bec.category() == http::make_error_code(http::error::bad_target).category() &&
          bec != http::error::partial_message) {
        co_await WriteError(400, "400 Bad Request", version);
        co_return;
      }
      if (bec) co_return;
    }
    // The read deadline must not run on while the handler works; the write sets a new one.
    stream.expires_never();

    http::request<http::string_body> msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a question mark q is npos, and
    // substr takes the whole target as the path.
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = remote;
    const bool head = msg.method() == http::verb::head;

    Response resp = co_await RunHandler(std::move(req));

    http::response<http::string_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(resp.status));
    // insert keeps repeated fields, such as several Set-Cookie lines, where set would leave only
    // the last.
    for (const auto& [k, v] : resp.headers.All()) res.insert(k, v);
    const bool keep = msg.keep_alive() && !srv.stopping;
    res.keep_alive(keep);
    res.body() = std::move(resp.body);
    // Takes Content-Length from the body, so it has to run before the body is cleared for HEAD.
    res.prepare_payload();
    if (head) res.body().clear();  // the length stays, the body goes
    stream.expires_after(o.write_timeout);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !keep) co_return;
  }
}

// Runs on a pool thread. An exception becomes a fixed reply that tells the client nothing about
// the cause, and the connection can go on.
Response HttpServer::Impl::Call(const Request& req) const {
  try {
    return handler(handler_ctx, req);
  } catch (...) {
    Response r;
    r.status = 500;
    r.headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.headers.Set("X-Content-Type-Options", "nosniff");
    r.body = "internal server error\n";
    return r;
  }
}

// The flag is checked under the lock that Shutdown sets it under, so a connection is either in the
// set before Shutdown looks at it or refused.
bool HttpServer::Impl::Add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  conns.insert(c);
  return true;
}

void HttpServer::Impl::Remove(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

// The copies keep the connections alive and let the caller post to them without holding mu.
std::vector<std::shared_ptr<Conn>> HttpServer::Impl::Snapshot() {
  std::lock_guard lock(mu);
  return {conns.begin(), conns.end()};
}

void HttpServer::Impl::Fail(Error err) {
  {
    std::lock_guard lock(mu);
    // The first error is kept, and Serve returns it once its threads have ended.
    if (!fatal) fatal = std::move(err);
  }
  CloseAcceptors();
  work.reset();
  ioc.stop();
}

void HttpServer::Impl::CloseAcceptors() {
  for (auto& a : acceptors) {
    // Posted because AcceptLoop uses the acceptor on that strand, and an acceptor must not be used
    // from two threads at once.
    asio::post(a->get_executor(), [acc = a.get()] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
}

asio::awaitable<void> HttpServer::Impl::AcceptLoop(tcp::acceptor& acceptor) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // The new socket gets a strand of its own, on which Conn then does its work.
    auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (stopping) co_return;
    if (ec) {
      if (!TransientAcceptError(ec)) {
        Fail(Error::New(fmt::format("accept tcp: {}", LowerFirst(ec.message()))));
        co_return;
      }
      // Waits 5, 10, 20 and so on up to 640 ms, then 1000 ms each time, until an accept succeeds.
      // Without the wait, a lack of descriptors would make this loop spin.
      backoff = std::min(std::chrono::milliseconds(1000), backoff.count() ? backoff * 2 : std::chrono::milliseconds(5));
      asio::steady_timer t(acceptor.get_executor(), backoff);
      co_await t.async_wait(kTuple);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code pec;
    tcp::endpoint peer = sock.remote_endpoint(pec);
    if (pec) continue;  // already gone
    auto conn = std::make_shared<Conn>(*this, tcp::socket(std::move(sock)), PeerText(peer));
    if (!Add(conn)) co_return;
    // Run takes its own reference only when it starts; until then the entry in conns keeps the
    // connection alive.
    asio::co_spawn(conn->stream.get_executor(), conn->Run(), asio::detached);
  }
}

// Cancelling comes first, so that handlers watching the context can finish, since pool.join()
// waits for them. Connections and acceptors are dropped while ioc still exists, as their sockets
// belong to it.
HttpServer::Impl::~Impl() {
  handler_ctx.Cancel();
  work.reset();
  ioc.stop();
  pool.join();
  {
    std::lock_guard lock(mu);
    conns.clear();
  }
  acceptors.clear();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const ServerOptions& opts, Handler handler) {
  auto impl = std::make_unique<Impl>(opts, std::move(handler));
  const std::string addr_text = JoinHostPort(opts.host, std::to_string(opts.port));
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Error::New(fmt::format("listen tcp {}: {}: {}", addr_text, op, LowerFirst(ec.message())));
  };

  std::vector<tcp::endpoint> endpoints;
  bool dual_stack = false;
  boost::system::error_code ec;
  if (IsWildcard(opts.host)) {
    // One IPv6 socket that also takes IPv4, so clients that try ::1 first
    // (localhost) reach the server too; plain IPv4 where IPv6 is missing.
    tcp::acceptor probe(impl->ioc);
    // Only finds out whether the system can open an IPv6 socket; probe closes again at the end of
    // the block.
    probe.open(tcp::v6(), ec);
    dual_stack = !ec;
    endpoints.emplace_back(dual_stack ? tcp::v6() : tcp::v4(), opts.port);
  } else if (auto ip = asio::ip::make_address(opts.host, ec); !ec) {
    endpoints.emplace_back(ip, opts.port);
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(opts.host, std::to_string(opts.port), tcp::resolver::passive, ec);
    if (ec) return fail("lookup " + opts.host, ec);
    for (const auto& r : results) {
      // A lookup may return the same endpoint more than once, and a second bind to it could fail.
      if (std::find(endpoints.begin(), endpoints.end(), r.endpoint()) == endpoints.end())
        endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) return Error::New(fmt::format("listen tcp {}: no addresses", addr_text));
  }

  uint16_t port = opts.port;
  for (tcp::endpoint ep : endpoints) {
    if (port != 0) ep.port(port);  // a picked port is shared by every address
    auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(impl->ioc));
    acc->open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    // Lets a restarted server bind while old connections on the port linger in TIME_WAIT.
    acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (dual_stack) acc->set_option(asio::ip::v6_only(false), ec);
    acc->bind(ep, ec);
    if (ec) return fail("bind", ec);
    acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    // With port 0 and two addresses, the first bind may pick 40001; it is stored here and the
    // second address is then bound to 40001 as well.
    port = acc->local_endpoint().port();
    impl->acceptors.push_back(std::move(acc));
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// The first acceptor can speak for all, since they share the port. After the acceptors are closed
// this returns 0.
uint16_t HttpServer::Port() const {
  boost::system::error_code ec;
  return impl_->acceptors.front()->local_endpoint(ec).port();
}

Error HttpServer::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.served) return Error::New("http: Serve called twice");
    s.served = true;
    // A Shutdown that came before Serve still counts, and the loops are not started.
    if (s.stopping) return ErrServerClosed();
    // Made under the lock that Shutdown takes to set stopping, so the reset that follows there
    // finds the guard in place.
    s.work.emplace(asio::make_work_guard(s.ioc));
  }
  for (auto& a : s.acceptors) asio::co_spawn(a->get_executor(), s.AcceptLoop(*a), asio::detached);
  auto run = [&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (...) {
        // Connection code catches its own; keep the loop alive regardless.
      }
    }
  };
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread is itself one of the I/O threads.
  for (int i = 1; i < s.opts.io_threads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  std::lock_guard lock(s.mu);
  if (s.fatal) return s.fatal;
  return ErrServerClosed();
}

// Stops accepting, ends idle connections and waits for busy ones until ctx ends; those still open
// then have their handlers cancelled. Returns no error when every connection finished in time,
// otherwise the reason the wait ended.
Error HttpServer::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.CloseAcceptors();
  for (auto& c : s.Snapshot()) asio::post(c->stream.get_executor(), [c] { c->CloseIfIdle(); });

  Error result;
  {
    std::unique_lock lock(s.mu);
    while (!s.conns.empty() && !ctx.Done()) {
      // Waits in short steps because the end of ctx does not signal cv; each round looks at it
      // again.
      s.cv.wait_for(lock, ctx.Bound(std::chrono::milliseconds(50)));
    }
    if (!s.conns.empty()) result = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded();
  }
  if (result) {
    s.handler_ctx.Cancel();
    for (auto& c : s.Snapshot()) asio::post(c->stream.get_executor(), [c] { c->ForceClose(); });
  }
  s.work.reset();
  if (result) {
    s.ioc.stop();
  } else {
    // Nothing is left but the closed acceptors' last completions.
    asio::post(s.ioc, [&s] { s.ioc.stop(); });
  }
  return result;
}

}  // namespace ostrel::servercmd
