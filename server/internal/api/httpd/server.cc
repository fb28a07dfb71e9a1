// The only translation unit that includes Boost.Beast.
//
// Each connection lives on its own strand: it reads one request, hands it to
// a worker thread, and writes the answer back on the strand, so at most one
// read and one write are ever in flight per connection. WebSocket sessions
// keep the same rule with one outgoing operation (message, ping or close) at
// a time, queued on the strand.
#include "server/internal/api/httpd/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/pkg/runtime/text.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/api/httpd/worker_pool.h"

namespace ostrel::httpd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

namespace {

// How long a closing connection keeps draining what the peer still sends,
// so that closing with unread input does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
// How long the WebSocket closing handshake may take.
constexpr auto kWsCloseTimeout = std::chrono::seconds(5);
// How far past the header limit the parser may read before the exact
// size is checked.
constexpr size_t kHeaderLimitSlack = 4096;
// How long connections get to close once a stop has run out of time.
constexpr auto kForceCloseGrace = std::chrono::milliseconds(500);

// A request the peer sent wrongly (a bad chunk size, say), as opposed to the
// connection failing or ending early: it gets a 400 before the close.
bool IsMalformedMessage(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream &&
         ec != http::error::need_more && ec != http::error::body_limit;
}

// Waits on cv until pred holds or ctx ends; returns pred().
template <typename Pred>
bool WaitWithContext(const Context& ctx, std::mutex& mu, std::condition_variable& cv, Pred pred) {
  // Registered before locking: a context that is already cancelled runs the
  // callback at once, and the callback takes mu itself.
  auto wake = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  while (!pred()) {
    if (ctx.Done()) return false;
    if (auto left = ctx.Remaining())
      cv.wait_for(lock, *left);
    else
      cv.wait(lock);
  }
  return true;
}

std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

bool ValidPath(std::string_view raw_path, std::string_view path) {
  // Routing and the CSRF exemptions compare this one decoded text; forms
  // that other software may resolve differently are refused outright.
  if (path.empty() || path[0] != '/') return false;
  std::string lower = ToLower(raw_path);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "." || seg == "..") return false;
    i = slash + 1;
  }
  return true;
}

}  // namespace

// A connection or WebSocket the server can close when it stops.
class Tracked {
 public:
  virtual ~Tracked() = default;
  virtual void OnShutdown() = 0;  // close if idle
  virtual void ForceClose() = 0;
};

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)), acceptor(net::make_strand(ioc)), own_lane(opts.own_lane_workers), workers(opts.max_workers) {}

  bool ShuttingDown() const { return shutting_down.load(); }

  uint64_t Track(std::weak_ptr<Tracked> t) {
    std::lock_guard lock(mu);
    uint64_t id = ++next_id;
    live[id] = std::move(t);
    return id;
  }
  void Untrack(uint64_t id) {
    std::lock_guard lock(mu);
    live.erase(id);
    cv.notify_all();
  }
  void HandlerStarted() {
    std::lock_guard lock(mu);
    ++running_handlers;
  }
  void HandlerFinished() {
    std::lock_guard lock(mu);
    --running_handlers;
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Tracked>> LiveObjects() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Tracked>> out;
    for (auto& [id, w] : live)
      if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
  }

  void DoAccept();
  void Stop();

  ServerOptions opts;
  std::atomic<bool> shutting_down{false};
  Context base_ctx = Context::Background().WithCancel();

  std::mutex mu;
  // Guarded by mu:
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<Tracked>> live;  // open connections and WebSockets
  uint64_t next_id = 0;
  size_t running_handlers = 0;
  bool serve_return = false;  // Serve should return serve_err
  Error serve_err;
  bool stopped = false;

  // Declared after mu and the tables above: destroying the io_context
  // destroys pending connections, which untrack themselves.
  net::io_context ioc;
  tcp::acceptor acceptor;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  std::vector<std::thread> io_threads;
  std::unique_ptr<net::steady_timer> accept_retry;
  std::chrono::milliseconds accept_delay{0};
  // Destroyed first: wait for every handler, which may still post to ioc.
  WorkerPool own_lane;
  WorkerPool workers;
};

// --- WebSocket ---------------------------------------------------------------

namespace {

struct OpResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
};

class WsState : public Tracked, public std::enable_shared_from_this<WsState> {
 public:
  WsState(Server::Impl* impl, beast::tcp_stream stream, std::string remote)
      : impl_(impl), ws_(std::move(stream)), remote_(std::move(remote)) {}
  ~WsState() override {
    if (!socket_closed_) impl_->Untrack(id_);
  }

  void Start(http::request<http::string_body> req, const WebSocketOptions& options,
             std::function<void(beast::error_code)> done) {
    req_ = std::move(req);
    id_ = impl_->Track(weak_from_this());
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kWsCloseTimeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(options.read_limit);
    std::weak_ptr<WsState> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        ++self->pongs_;
        self->cv_.notify_all();
      }
    });
    ws_.async_accept(req_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
      if (ec) {
        self->End(ec);
      } else {
        self->DoRead();
      }
      done(ec);
    });
  }

  Result<std::string> Read(const Context& ctx) {
    std::optional<std::string> msg;
    bool ok = WaitWithContext(ctx, mu_, cv_, [&] { return inbox_.has_value() || ended_; });
    {
      std::lock_guard lock(mu_);
      if (inbox_) {
        msg = std::move(inbox_);
        inbox_.reset();
      } else if (ended_) {
        return end_err_;
      }
    }
    if (!msg) return ok ? ErrWebSocketClosed() : ctx.Err();
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
    return std::move(*msg);
  }

  Error Write(const Context& ctx, std::string_view text) { return RunOp(ctx, Op{Op::kText, std::string(text), 0}); }

  bool TrySend(std::shared_ptr<const std::string> text, size_t limit) {
    if (!Offer(std::move(text), limit)) return false;
    if (NeedsKick()) net::post(ws_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
    return true;
  }

  // Queues a shared message in the caller's order, to be moved onto the
  // strand by TakePending; false when the queue is full or closing.
  bool Offer(std::shared_ptr<const std::string> text, size_t limit) {
    if (Closed()) return false;
    size_t n = queued_.load();
    do {
      if (n >= limit) return false;
    } while (!queued_.compare_exchange_weak(n, n + 1));
    std::lock_guard lock(pending_mu_);
    pending_.push_back(std::move(text));
    return true;
  }

  // Whether the caller must schedule TakePending (none is scheduled yet).
  bool NeedsKick() { return !kick_scheduled_.exchange(true); }

  // From an IO thread: runs at once when the strand is free.
  void Kick() {
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
  }

  Server::Impl* Owner() const { return impl_; }

  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
    net::post(ws_.get_executor(), [self = shared_from_this(), handler = std::move(handler), options]() mutable {
      self->StartServing(std::move(handler), options);
    });
  }

  void RunBlocking(std::function<void()> work) {
    impl_->HandlerStarted();
    impl_->workers.Submit([impl = impl_, work = std::move(work)] {
      work();
      impl->HandlerFinished();
    });
  }

  Error Ping(const Context& ctx) {
    uint64_t before;
    {
      std::lock_guard lock(mu_);
      before = pongs_;
    }
    if (Error err = RunOp(ctx, Op{Op::kPing, {}, 0})) return err;
    if (!WaitWithContext(ctx, mu_, cv_, [&] { return pongs_ > before || ended_; })) return ctx.Err();
    std::lock_guard lock(mu_);
    if (pongs_ > before) return {};
    return end_err_;
  }

  void Close(uint16_t code, std::string_view reason) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || ended_) return;
      closing_ = true;
    }
    Enqueue(Op{Op::kClose, std::string(reason), code, std::make_shared<OpResult>()});
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closing_ || ended_;
  }

  const std::string& Remote() const { return remote_; }

  void OnShutdown() override {}
  void ForceClose() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->End(net::error::operation_aborted); });
  }

 private:
  struct Op {
    enum Kind { kText, kShared, kPing, kClose } kind;
    std::string data;
    uint16_t code;
    std::shared_ptr<OpResult> result;
    std::shared_ptr<const std::string> shared;  // kShared's message
  };

  Error RunOp(const Context& ctx, Op op) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || ended_)
        return ended_ ? end_err_ : Error::WithCauses("websocket: closing", {ErrWebSocketClosed()});
    }
    auto result = std::make_shared<OpResult>();
    op.result = result;
    Enqueue(std::move(op));
    if (!WaitWithContext(ctx, result->mu, result->cv, [&] { return result->done; })) {
      // A frame may be half written; the connection cannot go on.
      ForceClose();
      return ctx.Err();
    }
    std::lock_guard lock(result->mu);
    return result->err;
  }

  void Enqueue(Op op) {
    net::post(ws_.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
      if (op.kind == Op::kClose) self->PrepareClose();
      self->out_.push_back(std::move(op));
      if (!self->writing_) self->DoNext();
    });
  }

  // On the strand.
  void TakePending() {
    kick_scheduled_ = false;
    {
      std::lock_guard lock(pending_mu_);
      for (auto& text : pending_) out_.push_back(Op{Op::kShared, {}, 0, nullptr, std::move(text)});
      pending_.clear();
    }
    if (!writing_) DoNext();
  }

  // On the strand: the close goes right after the write in flight, dropping
  // the queued shared messages; a write that never ends (a peer that stopped
  // reading) cannot keep the connection open past the timer.
  void PrepareClose() {
    auto first = out_.begin() + (writing_ ? 1 : 0);
    auto dropped = std::remove_if(first, out_.end(), [](const Op& o) { return o.kind == Op::kShared; });
    size_t n = static_cast<size_t>(std::distance(dropped, out_.end()));
    out_.erase(dropped, out_.end());
    {
      std::lock_guard lock(pending_mu_);
      n += pending_.size();
      pending_.clear();
    }
    queued_.fetch_sub(n);
    close_timer_.expires_after(kWsCloseTimeout);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->close_started_) self->End(net::error::timed_out);
    });
  }

  // On the strand.
  void DoNext() {
    if (out_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Op& op = out_.front();
    if (socket_closed_) {
      Complete(net::error::not_connected);
      return;
    }
    auto self = shared_from_this();
    switch (op.kind) {
      case Op::kText:
        ws_.text(true);
        ws_.async_write(net::buffer(op.data), [self](beast::error_code ec, size_t) { self->Complete(ec); });
        break;
      case Op::kShared:
        ws_.text(true);
        ws_.async_write(net::buffer(*op.shared), [self](beast::error_code ec, size_t) { self->Complete(ec); });
        break;
      case Op::kPing: ws_.async_ping({}, [self](beast::error_code ec) { self->Complete(ec); }); break;
      case Op::kClose:
        close_started_ = true;
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data),
                        [self](beast::error_code ec) {
                          self->End(ec ? ec : websocket::error::closed);
                          self->Complete(ec);
                        });
        break;
    }
  }

  void Complete(beast::error_code ec) {
    Op op = std::move(out_.front());
    out_.pop_front();
    if (op.kind == Op::kShared) queued_.fetch_sub(1);
    if (op.result) {
      std::lock_guard lock(op.result->mu);
      op.result->done = true;
      if (ec) op.result->err = Error::WithCauses("websocket: " + ec.message(), {ErrWebSocketClosed()});
      op.result->cv.notify_all();
    }
    DoNext();
  }

  void DoRead() {
    if (socket_closed_) return;
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->End(ec);
        return;
      }
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      if (self->serving_) {
        self->Deliver(std::move(msg));
        self->DoRead();
        return;
      }
      std::lock_guard lock(self->mu_);
      self->inbox_ = std::move(msg);  // the next read starts when this one is taken
      self->cv_.notify_all();
    });
  }

  // On the strand: the connection is over.
  void End(beast::error_code ec) {
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        ended_ = true;
        end_err_ = Error::WithCauses("websocket: " + ec.message(), {ErrWebSocketClosed()});
      }
      cv_.notify_all();
    }
    close_timer_.cancel();
    first_timer_.cancel();
    ping_timer_.cancel();
    if (!socket_closed_) {
      socket_closed_ = true;
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
      impl_->Untrack(id_);
    }
    if (serving_ && !end_reported_) {
      end_reported_ = true;
      if (auto h = handler_.lock()) h->OnEnd();
    }
  }

  // --- served mode (on the strand) ---

  void StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
    serving_ = true;
    handler_ = std::move(handler);
    serve_ = options;
    std::optional<std::string> early;
    bool ended;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
      early = std::move(inbox_);
      inbox_.reset();
    }
    if (ended) {
      End(net::error::not_connected);  // reports the end once
      return;
    }
    if (serve_.first_message_timeout.count() > 0 && !early) {
      first_timer_.expires_after(serve_.first_message_timeout);
      first_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || self->first_seen_ || self->socket_closed_) return;
        if (auto h = self->handler_.lock()) h->OnFirstMessageTimeout();
      });
    }
    if (serve_.ping_interval.count() > 0) ArmPing();
    // A message read before serving began waits in the inbox, and no read is
    // in flight behind it.
    if (early) {
      Deliver(std::move(*early));
      DoRead();
    }
  }

  void Deliver(std::string msg) {
    first_seen_ = true;
    first_timer_.cancel();
    if (auto h = handler_.lock()) h->OnMessage(std::move(msg));
  }

  // A ping after each ping_interval; the pong must come within pong_timeout
  // (counted by the control callback).
  void ArmPing() {
    ping_timer_.expires_after(serve_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->socket_closed_) return;
      uint64_t before;
      {
        std::lock_guard lock(self->mu_);
        before = self->pongs_;
      }
      self->Enqueue(Op{Op::kPing, {}, 0});
      self->ping_timer_.expires_after(self->serve_.pong_timeout);
      self->ping_timer_.async_wait([self, before](beast::error_code ec2) {
        if (ec2 || self->socket_closed_) return;
        bool answered;
        {
          std::lock_guard lock(self->mu_);
          answered = self->pongs_ > before;
        }
        if (answered) {
          self->ArmPing();
        } else {
          self->Close(1000, "");
        }
      });
    });
  }

  Server::Impl* impl_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string remote_;
  uint64_t id_ = 0;
  // Shared messages in pending_ and out_, counted before they are queued.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> kick_scheduled_{false};
  std::mutex pending_mu_;
  std::deque<std::shared_ptr<const std::string>> pending_;  // guarded by pending_mu_

  // Strand only:
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<Op> out_;
  bool writing_ = false;
  bool socket_closed_ = false;
  bool close_started_ = false;
  net::steady_timer close_timer_{ws_.get_executor()};
  // Served mode:
  bool serving_ = false;
  bool first_seen_ = false;
  bool end_reported_ = false;
  std::weak_ptr<WebSocketHandler> handler_;
  ServeOptions serve_;
  net::steady_timer first_timer_{ws_.get_executor()};
  net::steady_timer ping_timer_{ws_.get_executor()};

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::condition_variable cv_;
  std::optional<std::string> inbox_;
  bool ended_ = false;
  bool closing_ = false;
  Error end_err_;
  uint64_t pongs_ = 0;
};

// What a handler holds: closing the last handle closes the connection.
class WsHandle final : public WebSocket {
 public:
  explicit WsHandle(std::shared_ptr<WsState> s) : s_(std::move(s)) {}
  ~WsHandle() override { s_->Close(1000, ""); }
  Result<std::string> Read(const Context& ctx) override { return s_->Read(ctx); }
  Error Write(const Context& ctx, std::string_view text) override { return s_->Write(ctx, text); }
  Error Ping(const Context& ctx) override { return s_->Ping(ctx); }
  bool TrySend(std::shared_ptr<const std::string> text, size_t limit) override {
    return s_->TrySend(std::move(text), limit);
  }
  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) override {
    s_->Serve(std::move(handler), options);
  }
  void RunBlocking(std::function<void()> work) override { s_->RunBlocking(std::move(work)); }
  const std::shared_ptr<WsState>& State() const { return s_; }
  void Close(uint16_t code, std::string_view reason) override { s_->Close(code, reason); }
  bool Closed() const override { return s_->Closed(); }
  std::string RemoteAddr() const override { return s_->Remote(); }

 private:
  std::shared_ptr<WsState> s_;
};

}  // namespace

std::vector<size_t> TrySendAll(const std::vector<WebSocket*>& conns, const std::shared_ptr<const std::string>& text,
                               size_t limit) {
  std::vector<size_t> refused;
  std::map<Server::Impl*, std::vector<std::shared_ptr<WsState>>> taken;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto* h = dynamic_cast<WsHandle*>(conns[i]);
    if (h == nullptr) {
      if (!conns[i]->TrySend(text, limit)) refused.push_back(i);
    } else if (h->State()->Offer(text, limit)) {
      if (h->State()->NeedsKick()) taken[h->State()->Owner()].push_back(h->State());
    } else {
      refused.push_back(i);
    }
  }
  // The messages are queued in order above; one batch per IO thread moves
  // them onto the connections' strands, writing inline where a strand is free.
  for (auto& [impl, states] : taken) {
    const size_t batches = std::min(states.size(), static_cast<size_t>(std::max(1, impl->opts.io_threads)));
    const size_t per = (states.size() + batches - 1) / batches;
    for (size_t from = 0; from < states.size(); from += per) {
      auto first = states.begin() + static_cast<std::ptrdiff_t>(from);
      auto last = states.begin() + static_cast<std::ptrdiff_t>(std::min(states.size(), from + per));
      net::post(impl->ioc, [batch = std::vector<std::shared_ptr<WsState>>(first, last)] {
        for (const auto& s : batch) s->Kick();
      });
    }
  }
  return refused;
}

namespace {

// --- HTTP connection ---------------------------------------------------------

class Conn : public Tracked, public Upgrader, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl* impl, tcp::socket sock) : impl_(impl), stream_(std::move(sock)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? "" : EndpointText(ep);
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Conn() override {
    if (!closed_ && !handed_off_) impl_->Untrack(id_);
  }

  void Start() {
    id_ = impl_->Track(weak_from_this());
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(true); });
  }

  void OnShutdown() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::kIdle) self->CloseNow();
    });
  }
  void ForceClose() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // Called on a worker thread from the handler.
  Result<std::shared_ptr<WebSocket>> Accept(const WebSocketOptions& options) override {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    beast::error_code result;
    std::shared_ptr<WsState> ws;
    net::post(stream_.get_executor(), [&, self = shared_from_this()] {
      handed_off_ = true;
      ws = std::make_shared<WsState>(impl_, std::move(stream_), remote_);
      // The WebSocket now counts as the open connection.
      impl_->Untrack(id_);
      ws->Start(parser_->release(), options, [&](beast::error_code ec) {
        std::lock_guard lock(mu);
        result = ec;
        done = true;
        cv.notify_all();
      });
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    if (result) return Error::New("websocket: " + result.message());
    return std::shared_ptr<WebSocket>(std::make_shared<WsHandle>(std::move(ws)));
  }

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kClosed };

  void WaitForRequest(bool first) {
    if (closed_) return;
    state_ = State::kIdle;
    if (!first && impl_->ShuttingDown()) {
      CloseNow();
      return;
    }
    if (buffer_.size() > 0) {
      ReadHeader();
      return;
    }
    stream_.expires_after(first ? impl_->opts.read_header_timeout : impl_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec && n == 0) {
        self->CloseNow();
        return;
      }
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    state_ = State::kReading;
    start_ = SteadyClock::now();
    parser_.emplace();
    // The parser's own limit is loose (it counts the request line apart
    // and only refuses once that many bytes are waiting); the exact one is
    // checked on the header's size once it is read.
    parser_->header_limit(static_cast<uint32_t>(impl_->opts.max_header_bytes + kHeaderLimitSlack));
    parser_->body_limit(boost::none);
    stream_.expires_after(std::min(impl_->opts.read_header_timeout, impl_->opts.read_timeout));
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec == http::error::header_limit || (!ec && n > self->impl_->opts.max_header_bytes)) {
        self->WriteOwn(431, "431 Request Header Fields Too Large");
      } else if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                 ec == net::error::operation_aborted || ec == net::error::eof || ec == net::error::connection_reset) {
        self->CloseNow();
      } else if (ec) {
        self->WriteOwn(400, "400 Bad Request");
      } else {
        self->OnHeader();
      }
    });
  }

  void OnHeader() {
    auto& h = parser_->get();
    version_ = h.version();
    head_ = h.method() == http::verb::head;
    if (impl_->ShuttingDown()) {
      WriteOwn(503, "503 Service Unavailable: server shutting down");
      return;
    }
    auto req = std::make_shared<Request>();
    req->method = std::string(h.method_string());
    req->target = std::string(h.target());
    std::string_view target = req->target;
    size_t q = target.find('?');
    req->raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
    auto path = PercentDecode(req->raw_path);
    if (!path || !ValidPath(req->raw_path, *path)) {
      WriteOwn(400, "400 Bad Request");
      return;
    }
    req->path = std::move(*path);
    for (const auto& f : h) req->headers.Add(f.name_string(), f.value());
    req->host = std::string(h[http::field::host]);
    if (version_ >= 11 && !h.count(http::field::host)) {
      WriteOwn(400, "400 Bad Request: missing required Host header");
      return;
    }
    req->remote_addr = remote_;
    req_ = req;

    if (parser_->is_done()) {
      Dispatch(false, false);
      return;
    }
    auto length = parser_->content_length();
    if (length && *length > impl_->opts.max_body_bytes) {
      // Not read at all: the connection closes after the answer.
      Dispatch(true, true);
      return;
    }
    if (EqualFold(h[http::field::expect], "100-continue") && version_ >= 11) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(impl_->opts.write_timeout);
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) {
          self->CloseNow();
          return;
        }
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    parser_->body_limit(impl_->opts.max_body_bytes);
    stream_.expires_at(start_ + impl_->opts.read_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) {
        self->Dispatch(true, true);
      } else if (IsMalformedMessage(ec)) {
        self->WriteOwn(400, "400 Bad Request");
      } else if (ec) {
        self->CloseNow();
      } else {
        self->Dispatch(true, false);
      }
    });
  }

  void Dispatch(bool has_body, bool truncated) {
    state_ = State::kHandling;
    stream_.expires_never();
    auto& msg = parser_->get();
    keep_alive_ = msg.keep_alive() && !truncated;
    req_->SetBody(truncated ? std::string() : std::move(msg.body()), has_body, truncated);
    req_->ctx = impl_->base_ctx.WithCancel();
    handler_ctx_ = req_->ctx;
    req_->SetUpgrader(this);
    // An upgrade hands the socket over, which no read may be pending on.
    if (!req_->IsWebSocketUpgrade()) WatchPeer();
    impl_->HandlerStarted();
    WorkerPool& pool = impl_->opts.own_lane && impl_->opts.own_lane(*req_) ? impl_->own_lane : impl_->workers;
    pool.Submit([self = shared_from_this(), req = req_] { self->RunHandler(*req); });
    req_.reset();
  }

  // While the handler runs: a peer that closes its side is gone, so the
  // handler's context ends and work queued for it is dropped. Bytes that
  // arrive instead (a pipelined request) stay in the buffer for later.
  void WatchPeer() {
    watching_ = true;
    stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      self->watching_ = false;
      if (n == 0 && ec && ec != net::error::operation_aborted) self->handler_ctx_.Cancel();
      if (auto next = std::exchange(self->after_watch_, nullptr)) next();
    });
  }

  // Runs next on the strand once no watching read is pending.
  void AfterWatch(std::function<void()> next) {
    if (!watching_) {
      next();
      return;
    }
    after_watch_ = std::move(next);
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  // On a worker thread.
  void RunHandler(Request& req) {
    if (req.ctx.Done()) {
      // The peer has left or the server is being stopped: nobody waits for
      // this answer, so the work is not done at all.
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
      impl_->HandlerFinished();
      return;
    }
    Response resp;
    try {
      resp = impl_->opts.handler(req);
    } catch (...) {
      // The router's recovery step normally answers first; this keeps a
      // handler installed without it from ending the process.
      resp = Response::Text(500, "internal server error");
    }
    req.ctx.Cancel();
    req.SetUpgrader(nullptr);
    if (req.WebSocketAccepted() || handed_off_) {
      impl_->HandlerFinished();
      return;
    }
    if (req.WebSocketFailed()) {
      resp = Response::Text(400, "400 Bad Request");
      if (impl_->opts.own_answer_headers) impl_->opts.own_answer_headers(resp.headers);
      resp.close = true;
    } else {
      // The answer's own headers win over those set before the handler ran.
      Headers preset;
      for (const auto& [name, value] : req.response_headers.All())
        if (!resp.headers.Has(name)) preset.Add(name, value);
      for (const auto& [name, value] : preset.All()) resp.headers.Add(name, value);
    }
    if (req.BodyWasTooLarge()) resp.close = true;
    net::post(stream_.get_executor(),
              [self = shared_from_this(), resp = std::move(resp)]() mutable { self->Write(std::move(resp)); });
    impl_->HandlerFinished();
  }

  void WriteOwn(int status, std::string_view text) {
    Response resp = Response::Text(status, text);
    if (impl_->opts.own_answer_headers) impl_->opts.own_answer_headers(resp.headers);
    resp.close = true;
    Write(std::move(resp));
  }

  void Write(Response resp) {
    if (closed_) return;
    state_ = State::kWriting;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_ == 10 ? 10 : 11);
    res->result(static_cast<unsigned>(resp.status));
    for (const auto& [name, value] : resp.headers.All()) res->insert(name, value);
    if (!resp.headers.Has("Date")) res->set(http::field::date, FormatHttpDate(Time::Now().Unix()));
    if (!resp.body.empty() && !resp.headers.Has("Content-Type"))
      res->set(http::field::content_type, "text/plain; charset=utf-8");
    bool close = resp.close || !keep_alive_ || impl_->ShuttingDown();
    size_t length = resp.body.size();
    res->body() = std::move(resp.body);
    res->keep_alive(!close);
    res->prepare_payload();
    if (head_) {
      res->body().clear();
      res->content_length(length);
    }
    stream_.expires_after(impl_->opts.write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, size_t) {
      if (ec) {
        self->CloseNow();
        return;
      }
      self->AfterWatch([self, close] {
        if (close) {
          self->Linger();
        } else {
          self->WaitForRequest(false);
        }
      });
    });
  }

  // Half-closes and drains the peer's leftover input for a moment before
  // closing, so the answer reaches the peer rather than a reset.
  void Linger() {
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      CloseNow();
      return;
    }
    linger_until_ = SteadyClock::now() + kLingerTime;
    Drain();
  }

  void Drain() {
    stream_.expires_at(linger_until_);
    stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->CloseNow();
        return;
      }
      self->Drain();
    });
  }

  void CloseNow() {
    if (closed_ || handed_off_) return;
    closed_ = true;
    state_ = State::kClosed;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    impl_->Untrack(id_);
  }

  Server::Impl* impl_;
  beast::tcp_stream stream_;
  std::string remote_;
  uint64_t id_ = 0;

  // Strand only (and the worker thread while the strand waits for it):
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Request> req_;
  State state_ = State::kIdle;
  SteadyClock::time_point start_;
  SteadyClock::time_point linger_until_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool watching_ = false;               // WatchPeer's read is pending
  std::function<void()> after_watch_;  // runs when that read ends
  Context handler_ctx_;                 // the running handler's
  std::atomic<bool> handed_off_{false};
  char scratch_[4096];
};

}  // namespace

// --- Server ------------------------------------------------------------------

void Server::Impl::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ShuttingDown()) return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
      bool temporary = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec == net::error::connection_aborted || ec.value() == ENFILE;
      if (!temporary) {
        std::lock_guard lock(mu);
        serve_return = true;
        serve_err = Error::New("accept tcp: " + ec.message());
        cv.notify_all();
        return;
      }
      // Out of descriptors or memory: back off rather than spin.
      accept_delay = accept_delay.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
      accept_retry = std::make_unique<net::steady_timer>(acceptor.get_executor(), accept_delay);
      accept_retry->async_wait([this](beast::error_code) { DoAccept(); });
      return;
    }
    accept_delay = std::chrono::milliseconds(0);
    std::make_shared<Conn>(this, std::move(sock))->Start();
    DoAccept();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  std::string addr = options.addr;
  auto fail = [&](std::string_view what, const std::string& reason) -> Error {
    return Error::New("listen tcp " + addr + ": " + std::string(what) + reason);
  };
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Error::Wrap("listen tcp " + addr, hp.error());
  auto [host, port_text] = *hp;
  auto port = ParseInt64(port_text);
  if (!port.ok() || *port < 0 || *port > 65535) return fail("", "invalid port " + Quote(port_text));

  auto impl = std::make_unique<Impl>(std::move(options));
  tcp::endpoint ep;
  bool dual_stack = false;
  beast::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(*port));
    dual_stack = true;
  } else {
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<uint16_t>(*port));
    } else {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("", "lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
  }
  auto open_bind = [&](const tcp::endpoint& e, bool v6_dual) -> std::string {
    beast::error_code e2;
    impl->acceptor.close(e2);
    impl->acceptor.open(e.protocol(), e2);
    if (e2) return "socket: " + e2.message();
    impl->acceptor.set_option(net::socket_base::reuse_address(true), e2);
    if (v6_dual) impl->acceptor.set_option(net::ip::v6_only(false), e2);
    impl->acceptor.bind(e, e2);
    if (e2) return "bind: " + e2.message();
    impl->acceptor.listen(net::socket_base::max_listen_connections, e2);
    if (e2) return "listen: " + e2.message();
    return "";
  };
  std::string err = open_bind(ep, dual_stack);
  if (!err.empty() && dual_stack) {
    // No IPv6 on this host: all IPv4 addresses instead.
    err = open_bind(tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(*port)), false);
  }
  if (!err.empty()) return fail("", err);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  if (!impl_) return;
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = !impl_->stopped;
  }
  if (running) {
    Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
    (void)Shutdown(expired);
  }
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

Error Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->ShuttingDown()) return ErrServerClosed();
    impl_->guard.emplace(impl_->ioc.get_executor());
    net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
    int n = std::max(1, impl_->opts.io_threads);
    for (int i = 0; i < n; ++i) impl_->io_threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serve_return || impl_->ShuttingDown(); });
  if (impl_->ShuttingDown()) return ErrServerClosed();
  return impl_->serve_err;
}

void Server::Impl::Stop() {
  guard.reset();
  ioc.stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
}

Error Server::Shutdown(const Context& ctx) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return {};
    impl.shutting_down = true;
    impl.cv.notify_all();
  }
  net::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    if (impl.accept_retry) impl.accept_retry->cancel();
  });
  for (auto& t : impl.LiveObjects()) t->OnShutdown();

  Error result;
  bool drained =
      WaitWithContext(ctx, impl.mu, impl.cv, [&] { return impl.live.empty() && impl.running_handlers == 0; });
  if (!drained) {
    result = ctx.Err();
    impl.base_ctx.Cancel();
    for (auto& t : impl.LiveObjects()) t->ForceClose();
    // Handlers see their context cancelled and queued ones are skipped; give
    // the sockets a moment to close before the IO threads stop.
    Context grace = Context::Background().WithTimeout(kForceCloseGrace);
    WaitWithContext(grace, impl.mu, impl.cv, [&] { return impl.live.empty(); });
  }
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return result;
    impl.stopped = true;
  }
  impl.Stop();
  return result;
}

}  // namespace ostrel::httpd
