// A WebSocket session: the connection after a successful handshake, on its
// own strand, behind the WebSocket handle of websocket.h. The session speaks
// the protocol itself on the socket (ws_frame.h): what is queued goes out in
// one gathered write, and a broadcast is framed once for every client.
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

// One text message framed once, to be written to any number of sessions.
struct SharedFrame {
  explicit SharedFrame(std::shared_ptr<const std::string> t) : header(WsOpcode::kText, t->size()), text(std::move(t)) {}
  size_t size() const { return header.size() + text->size(); }
  WsFrameHeader header;
  std::shared_ptr<const std::string> text;
};

// The session on its strand, tracked by the server until it ends.
class WebSocketSession : public Tracked, public std::enable_shared_from_this<WebSocketSession> {
 public:
  // Where the session is in its life. Each step is one store, made on the
  // strand, except that Close from any thread moves kHandshake or kOpen to
  // kClosing.
  enum class Phase : uint8_t {
    kHandshake,  // made; the socket has not been handed over yet
    kOpen,       // frames flow both ways
    kClosing,    // a close was asked for or received: nothing new is sent
    kClosed,     // the socket is closed and the end reported
  };

  // Made on the handler thread, before the connection's socket is handed
  // over: operations queued meanwhile wait for the handshake.
  WebSocketSession(Server::Impl* impl, const net::any_io_executor& strand, std::string remote)
      : impl_(impl), sock_(strand), remote_(std::move(remote)) {}
  ~WebSocketSession() override;

  // On the strand: takes the socket over and answers the upgrade with
  // accept_key. Frames are read once there is a handler or a close to
  // read them for, leftover (the bytes read past the request) first.
  void Start(tcp::socket socket, std::string accept_key, std::string leftover, const WebSocketOptions& options);

  // On the strand: the socket never came (the connection closed first).
  void Abandon() { End(); }

  void Send(std::string text);
  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);
  void RunBlocking(std::function<void()> work);
  void Close(uint16_t code, std::string_view reason);
  bool Closed() const { return phase_.load() >= Phase::kClosing; }
  const std::string& Remote() const { return remote_; }
  size_t PeakQueuedBytes() const { return peak_queued_bytes_.load(); }

  // Queues a shared frame in the caller's order, to be moved onto the
  // strand by TakePending; false when the queue is full or closing.
  bool Offer(std::shared_ptr<const SharedFrame> frame, size_t limit);

  // Whether the caller must schedule TakePending (none is scheduled yet).
  bool NeedsKick() { return !kick_scheduled_.exchange(true); }

  // From an IO thread: moves offered frames onto the strand, at once when
  // the strand is free.
  void Kick();

  Server::Impl* Owner() const { return impl_; }

  void OnShutdown() override {}
  void ForceClose() override;

 private:
  // What waits in the outgoing queue or is being written: the upgrade's
  // answer, a shared message, or a frame of this session's own.
  struct OutFrame {
    std::shared_ptr<const SharedFrame> shared;  // a queued message, counted in queued_
    WsFrameHeader header;                       // otherwise: this frame (none for raw bytes)
    std::string payload;

    static OutFrame Own(WsOpcode opcode, std::string payload = {}) {
      OutFrame f;
      f.header = WsFrameHeader(opcode, payload.size());
      f.payload = std::move(payload);
      return f;
    }
    // Bytes written as they are, outside any frame.
    static OutFrame Raw(std::string bytes) {
      OutFrame f;
      f.payload = std::move(bytes);
      return f;
    }
    size_t size() const { return shared ? shared->size() : header.size() + payload.size(); }
  };

  // Our half of the closing handshake (the peer's is peer_closed_).
  enum class OurClose : uint8_t { kNone, kQueued, kWritten };

  // kHandshake or kOpen to kClosing; false when closing began already.
  bool BeginClosing();

  // From any thread: queues frame on the strand.
  void Enqueue(OutFrame frame);

  // --- on the strand ---

  void Push(OutFrame frame);

  void TakePending();

  // Closes from the strand: asks for the close unless it was asked for
  // already, and queues the close frame unless one is queued.
  void CloseHere(uint16_t code, std::string_view reason);

  // Queues our close frame after what is queued, dropping the shared
  // messages not started; the session ends when the peer answers, or when
  // the timer fires (a peer that stopped reading never lets the write end).
  void QueueClose(uint16_t code, std::string_view reason);

  void DropShared();

  // Writes what is queued, a batch at a time in one gathered write, unless
  // a write is in flight; a pending pong goes first.
  void Flush();

  // Fills write_buffers_ with the next batch; returns its size in bytes.
  size_t GatherBatch();

  // Drops the first n bytes from write_buffers_ (fewer than they hold).
  void SkipWritten(size_t n);

  // The batch in flight is written (or failed); false once the session
  // has ended.
  bool Written(beast::error_code ec);

  // frame leaves the queue, written or not.
  void Finish(const OutFrame& frame);

  // Adds frame to what is queued for the peer (and to the peak).
  void Count(const OutFrame& frame);
  void Uncount(const OutFrame& frame) { queued_bytes_ -= frame.size(); }

  // Whether the peer leaves too much unread: an answer to its ping waits, or
  // more than the limit does. Reading stops meanwhile.
  bool Backlogged() const { return pong_.has_value() || queued_bytes_ > options_.max_queued_bytes; }

  // Waits for the peer's next bytes, unless reading must wait itself: for
  // Serve or a close, or for the peer to read what it is owed.
  void DoRead();

  void OnReadable();

  // Decodes bytes from the peer and acts on them; false once the
  // connection is over.
  bool Process(std::string_view bytes);

  void HandleEvent(WsEvent& ev);

  void OnPeerClose(uint16_t code);

  void Deliver(std::string msg);

  // The connection is over: the peer left or a write failed, the closing
  // handshake finished or timed out, or the server closed it.
  void End();

  void StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);

  // A ping after each ping_interval; its pong must come within pong_timeout.
  void ArmPing();

  Server::Impl* impl_;
  tcp::socket sock_;  // open from Start until End
  std::string remote_;
  uint64_t id_ = 0;
  std::atomic<Phase> phase_{Phase::kHandshake};
  // Shared messages in pending_ and out_, counted before they are queued.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> kick_scheduled_{false};
  std::atomic<size_t> peak_queued_bytes_{0};
  std::mutex pending_mu_;
  std::deque<std::shared_ptr<const SharedFrame>> pending_;  // guarded by pending_mu_

  // Strand only:
  WebSocketOptions options_;
  std::optional<WsDecoder> decoder_;
  std::string leftover_;  // read past the upgrade request; decoded when reading starts
  std::deque<OutFrame> out_;
  size_t in_flight_ = 0;     // the first frames of out_, being written
  size_t queued_bytes_ = 0;  // out_ and pong_
  std::vector<net::const_buffer> write_buffers_;
  std::optional<OutFrame> pong_;             // the answer to the peer's latest ping, not yet queued
  std::optional<std::string> awaited_pong_;  // the payload of our latest unanswered ping
  OurClose our_close_ = OurClose::kNone;
  bool peer_closed_ = false;
  bool reading_ = false;  // a wait for the peer's bytes is in flight
  bool stalled_ = false;  // reading stopped for the backlog; stall_timer_ runs
  net::steady_timer close_timer_{sock_.get_executor()};
  net::steady_timer stall_timer_{sock_.get_executor()};
  // Set by Serve:
  bool serving_ = false;
  bool first_seen_ = false;
  std::weak_ptr<WebSocketHandler> handler_;
  ServeOptions serve_;
  net::steady_timer first_timer_{sock_.get_executor()};
  net::steady_timer ping_timer_{sock_.get_executor()};
};

}  // namespace ostrel::httpd
