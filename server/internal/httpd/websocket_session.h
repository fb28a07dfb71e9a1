// A WebSocket session: the connection after a successful handshake, on
// its own strand, and the handle a handler holds on it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/httpd/engine.h"
#include "server/internal/httpd/websocket.h"

namespace ostrel::httpd {

// The outcome of one outgoing operation that a caller waits for.
struct OpResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
};

// The session on its strand, tracked by the server until it ends. Its
// handle (below) gives handlers the contract of websocket.h.
class WebSocketSession : public Tracked, public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Made on the handler thread, before the connection's socket is handed
  // over: operations queued meanwhile wait for the handshake.
  WebSocketSession(Server::Impl* impl, const net::any_io_executor& strand, std::string remote)
      : impl_(impl), ws_(strand), remote_(std::move(remote)) {}
  ~WebSocketSession() override;

  // On the strand: takes the socket over and answers the upgrade request.
  void Start(tcp::socket socket, http::request<http::string_body> req, const WebSocketOptions& options);

  // On the strand: the socket never came (the connection closed first).
  void Abandon() { End(net::error::not_connected); }

  Result<std::string> Read(const Context& ctx);

  Error Write(const Context& ctx, std::string_view text) { return RunOp(ctx, Op{Op::kText, std::string(text), 0}); }

  void Send(std::string text);

  bool TrySend(std::shared_ptr<const std::string> text, size_t limit);

  // Queues a shared message in the caller's order, to be moved onto the
  // strand by TakePending; false when the queue is full or closing.
  bool Offer(std::shared_ptr<const std::string> text, size_t limit);

  // Whether the caller must schedule TakePending (none is scheduled yet).
  bool NeedsKick() { return !kick_scheduled_.exchange(true); }

  // From an IO thread: runs at once when the strand is free.
  void Kick();

  Server::Impl* Owner() const { return impl_; }

  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);

  void RunBlocking(std::function<void()> work);

  Error Ping(const Context& ctx);

  void Close(uint16_t code, std::string_view reason);

  bool Closed() const;

  const std::string& Remote() const { return remote_; }

  void OnShutdown() override {}
  void ForceClose() override;

 private:
  struct Op {
    enum Kind { kText, kShared, kPing, kClose } kind;
    std::string data;
    uint16_t code;
    std::shared_ptr<OpResult> result;
    std::shared_ptr<const std::string> shared;  // kShared's message
  };

  Error RunOp(const Context& ctx, Op op);

  void Enqueue(Op op);

  // On the strand.
  void TakePending();

  // On the strand: the close goes right after the write in flight, dropping
  // the queued shared messages; a write that never ends (a peer that stopped
  // reading) cannot keep the connection open past the timer.
  void PrepareClose();

  // On the strand.
  void DoNext();

  void Complete(beast::error_code ec);

  void DoRead();

  // On the strand: the connection is over.
  void End(beast::error_code ec);

  // --- served mode (on the strand) ---

  void StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);

  void Deliver(std::string msg);

  // A ping after each ping_interval; the pong must come within pong_timeout
  // (counted by the control callback).
  void ArmPing();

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
  bool handshaking_ = true;  // writes wait until the upgrade is answered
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
class WebSocketHandle final : public WebSocket {
 public:
  explicit WebSocketHandle(std::shared_ptr<WebSocketSession> s) : s_(std::move(s)) {}
  ~WebSocketHandle() override { s_->Close(1000, ""); }
  Result<std::string> Read(const Context& ctx) override { return s_->Read(ctx); }
  Error Write(const Context& ctx, std::string_view text) override { return s_->Write(ctx, text); }
  void Send(std::string text) override { s_->Send(std::move(text)); }
  Error Ping(const Context& ctx) override { return s_->Ping(ctx); }
  bool TrySend(std::shared_ptr<const std::string> text, size_t limit) override {
    return s_->TrySend(std::move(text), limit);
  }
  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) override {
    s_->Serve(std::move(handler), options);
  }
  void RunBlocking(std::function<void()> work) override { s_->RunBlocking(std::move(work)); }
  const std::shared_ptr<WebSocketSession>& State() const { return s_; }
  void Close(uint16_t code, std::string_view reason) override { s_->Close(code, reason); }
  bool Closed() const override { return s_->Closed(); }
  std::string RemoteAddr() const override { return s_->Remote(); }

 private:
  std::shared_ptr<WebSocketSession> s_;
};

}  // namespace ostrel::httpd
