// A server-side WebSocket connection after a successful handshake.
//
// The transport runs the connection on its IO threads. The handler that
// accepted it hands it over with Serve, after which messages, pings and
// time-outs are reported to a WebSocketHandler on the IO threads and no
// thread waits for the peer; nothing is read from the peer before that, so
// that no message arrives with nobody to take it. Thread-safety: every call
// may be made from any thread; none blocks. A WebSocket must not outlive the
// Server it came from.
//
// What the server queues for one connection is bounded whatever the peer
// does: a pong answers only the latest ping, and reading stops while the
// peer leaves an answer or more than max_queued_bytes unread, until it reads
// again or stall_timeout passes, which closes the connection (1008).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::httpd {

class WebSocketSession;

struct WebSocketOptions {
  // A larger inbound message closes the connection (1009).
  size_t read_limit = 65536;
  // Reading stops while more than this waits to be written.
  size_t max_queued_bytes = 256 * 1024;
  // How long reading may stay stopped before the connection is closed.
  std::chrono::milliseconds stall_timeout{5000};
};

// What a served connection reports, on its IO strand, one call at a time.
// Calls must not block: blocking work goes to WebSocket::RunBlocking.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // One whole inbound message.
  virtual void OnMessage(std::string message) = 0;
  // A ping or pong came in (the transport answers pings itself).
  virtual void OnControlFrame() = 0;
  // No message came within ServeOptions::first_message_timeout.
  virtual void OnFirstMessageTimeout() = 0;
  // The connection is over: the peer closed or left, a read failed or was
  // too large, or a close finished. Nothing is reported after this.
  virtual void OnEnd() = 0;
};

struct ServeOptions {
  std::chrono::milliseconds first_message_timeout{0};  // 0: none
  // A ping every ping_interval (0: none); when no pong echoing it comes
  // within pong_timeout the connection is closed with 1000.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds pong_timeout{5000};
};

// What a handler holds: the last handle dropped closes the connection.
class WebSocket {
 public:
  explicit WebSocket(std::shared_ptr<WebSocketSession> session);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Queues one text message and returns at once, without a limit: for a
  // bounded burst (a replay) that must not count against TrySend's limit.
  // Dropped when the connection is closing.
  void Send(std::string text);

  // Queues one text message for writing and returns at once; the buffer is
  // shared, not copied, so one message can go to many connections. Refuses
  // (false, nothing queued) when limit messages already wait, the one being
  // written included, or when the connection is closing.
  bool TrySend(std::shared_ptr<const std::string> text, size_t limit);

  // Serves the connection on its IO strand from now on: every message, the
  // first-message time-out and the end go to handler, held weakly, so that
  // reports stop once its owner drops it. Call once.
  void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options);

  // Runs work on the server's few threads for blocking WebSocket work, in
  // turn with other connections'; shutdown waits for it. work must not throw.
  void RunBlocking(std::function<void()> work);

  // Starts the closing handshake with code and reason (once; later calls do
  // nothing). Never blocks; messages queued by TrySend and not yet started
  // are dropped; the socket is closed after the peer answers or a few
  // seconds pass. Messages that arrive from then on are not reported.
  void Close(uint16_t code, std::string_view reason);

  // Whether the connection has ended or is closing.
  bool Closed() const;

  // The peer as "ip:port".
  const std::string& RemoteAddr() const;

  // The most bytes ever queued for the peer at once, frames being written
  // included.
  size_t PeakQueuedBytes() const;

 private:
  friend std::vector<size_t> TrySendAll(const std::vector<WebSocket*>&, const std::shared_ptr<const std::string>&,
                                        size_t);
  std::shared_ptr<WebSocketSession> s_;
};

// TrySend of one message to many connections, framed once and handed to
// the IO threads in a few batches rather than one hand-off per connection.
// Returns the indexes of the connections that refused it.
std::vector<size_t> TrySendAll(const std::vector<WebSocket*>& conns, const std::shared_ptr<const std::string>& text,
                               size_t limit);

}  // namespace ostrel::httpd
