// A WebSocket session: the connection after a successful handshake, on
// its own strand, and the handle a handler holds on it. The session speaks
// the protocol itself on the socket (ws_frame.h): what is queued goes out
// in one gathered write, and a broadcast is framed once for every client.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/httpd/engine.h"
#include "server/internal/httpd/websocket.h"
#include "server/internal/httpd/ws_frame.h"

namespace ostrel::httpd {

// The outcome of one outgoing operation that a caller waits for.
struct OpResult {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
};

// One text message framed once, to be written to any number of sessions.
struct SharedFrame {
  explicit SharedFrame(std::shared_ptr<const std::string> t) : header(WsOpcode::kText, t->size()), text(std::move(t)) {}
  WsFrameHeader header;
  std::shared_ptr<const std::string> text;
};

// The session on its strand, tracked by the server until it ends. Its
// handle (below) gives handlers the contract of websocket.h.
class WebSocketSession : public Tracked, public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Made on the handler thread, before the connection's socket is handed
  // over: operations queued meanwhile wait for the handshake.
  WebSocketSession(Server::Impl* impl, const net::any_io_executor& strand, std::string remote)
      : impl_(impl), sock_(strand), remote_(std::move(remote)) {}
  ~WebSocketSession() override;

  // On the strand: takes the socket over, answers the upgrade with
  // accept_key and serves frames, leftover (the bytes read past the
  // request) first.
  void Start(tcp::socket socket, std::string accept_key, std::string leftover, const WebSocketOptions& options);

  // On the strand: the socket never came (the connection closed first).
  void Abandon() { End("not connected"); }

  Result<std::string> Read(const Context& ctx);

  Error Write(const Context& ctx, std::string_view text);

  void Send(std::string text);

  bool TrySend(std::shared_ptr<const std::string> text, size_t limit);

  // Queues a shared frame in the caller's order, to be moved onto the
  // strand by TakePending; false when the queue is full or closing.
  bool Offer(std::shared_ptr<const SharedFrame> frame, size_t limit);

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
  // A frame waiting in the outgoing queue or being written.
  struct OutFrame {
    std::shared_ptr<const SharedFrame> shared;  // a queued message, counted in queued_
    WsFrameHeader header;                       // otherwise: this frame
    std::string payload;
    std::shared_ptr<OpResult> result;  // told when written, if someone waits
    bool close = false;

    // A frame of this session's own (not a shared message).
    static OutFrame Own(WsOpcode opcode, std::string payload = {}) {
      OutFrame f;
      f.header = WsFrameHeader(opcode, payload.size());
      f.payload = std::move(payload);
      return f;
    }
  };

  // Marks the session closing; false when it already was or has ended.
  bool MarkClosing();

  Error RunOp(const Context& ctx, OutFrame frame);

  // From any thread: queues frame on the strand.
  void Enqueue(OutFrame frame);

  // --- on the strand ---

  void Push(OutFrame frame);

  void TakePending();

  // Sends our close frame after what is being written, dropping the
  // queued shared messages; the session ends when the peer answers, or when
  // the timer fires (a peer that stopped reading never lets the write end).
  void StartClose(uint16_t code, std::string_view reason);

  void DropShared();

  // Writes what is queued, a batch at a time in one gathered write, unless
  // a write is in flight.
  void Flush();

  // Fills write_buffers_ with the next batch; returns its size in bytes.
  size_t GatherBatch();

  // Drops the first n bytes from write_buffers_ (fewer than they hold).
  void SkipWritten(size_t n);

  // The batch in flight is written (or failed); false once the session
  // has ended.
  bool Written(beast::error_code ec);

  void Finish(OutFrame& frame, beast::error_code ec);

  void DoRead();

  void OnReadable();

  // Decodes bytes from the peer and acts on them; false once the
  // connection is over.
  bool Process(std::string_view bytes);

  void HandleEvent(WsEvent& ev);

  void OnPeerClose(uint16_t code);

  // Hands a message to the handler, or to Read's inbox.
  void Deliver(std::string msg);

  // The connection is over.
  void End(std::string_view why);

  void StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);

  // A ping after each ping_interval; the pong must come within pong_timeout.
  void ArmPing();

  Server::Impl* impl_;
  tcp::socket sock_;
  std::string remote_;
  uint64_t id_ = 0;
  // Shared messages in pending_ and out_, counted before they are queued.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> kick_scheduled_{false};
  std::mutex pending_mu_;
  std::deque<std::shared_ptr<const SharedFrame>> pending_;  // guarded by pending_mu_

  // Strand only:
  std::optional<WsDecoder> decoder_;
  std::deque<OutFrame> out_;
  size_t in_flight_ = 0;  // the first frames of out_, being written
  std::vector<net::const_buffer> write_buffers_;
  bool handshaking_ = true;  // nothing is read or written before the 101
  bool reading_ = false;
  bool close_queued_ = false;  // nothing is sent after our close frame
  bool close_sent_ = false;
  bool peer_closed_ = false;
  bool socket_closed_ = false;
  net::steady_timer close_timer_{sock_.get_executor()};
  // Served mode:
  bool serving_ = false;
  bool first_seen_ = false;
  bool end_reported_ = false;
  std::weak_ptr<WebSocketHandler> handler_;
  ServeOptions serve_;
  net::steady_timer first_timer_{sock_.get_executor()};
  net::steady_timer ping_timer_{sock_.get_executor()};

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::condition_variable cv_;
  std::deque<std::string> inbox_;  // before serving: what Read takes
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
