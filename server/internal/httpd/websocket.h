// A server-side WebSocket connection after a successful handshake.
//
// The transport runs the connection on its IO threads. A handler thread may
// use it with plain blocking calls, or hand it over with Serve, after which
// reads, pings and time-outs are reported to a WebSocketHandler on the IO
// threads and no thread waits for the peer. Thread-safety: one thread may
// Read while another Writes or Pings; Close may be called from any thread
// at any time. Every blocking call ends when its context ends, leaving the
// connection usable (a timed-out Write closes it, as a half-written frame
// cannot be taken back). A WebSocket must not outlive the Server it came from.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::httpd {

struct WebSocketOptions {
  // A larger inbound message fails the read and closes the connection (1009).
  size_t read_limit = 65536;
};

// The error of operations after the connection has ended; test with Is.
const Error& ErrWebSocketClosed();

// What a served connection reports, on its IO strand, one call at a time.
// Calls must not block: blocking work goes to WebSocket::RunBlocking.
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  // One whole inbound message.
  virtual void OnMessage(std::string message) = 0;
  // No message came within ServeOptions::first_message_timeout.
  virtual void OnFirstMessageTimeout() = 0;
  // The connection is over: the peer closed or left, a read failed or was
  // too large, or a close finished. Nothing is reported after this.
  virtual void OnEnd() = 0;
};

struct ServeOptions {
  std::chrono::milliseconds first_message_timeout{0};  // 0: none
  // A ping every ping_interval (0: none); when its pong does not come within
  // pong_timeout the connection is closed with 1000.
  std::chrono::milliseconds ping_interval{0};
  std::chrono::milliseconds pong_timeout{5000};
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;  // closes the connection if still open

  // The next whole message (text or binary). Fails with ctx.Err() when ctx
  // ends first, or with an error wrapping ErrWebSocketClosed when the peer
  // closed, the connection broke or the message was too large.
  virtual Result<std::string> Read(const Context& ctx) = 0;

  // Sends one text message; returns once it is written.
  virtual Error Write(const Context& ctx, std::string_view text) = 0;

  // Queues one text message and returns at once, without a limit: for a
  // bounded burst (a replay) that must not count against TrySend's limit.
  // Dropped when the connection is closing.
  virtual void Send(std::string text) = 0;

  // Sends a ping and waits for the peer's pong.
  virtual Error Ping(const Context& ctx) = 0;

  // Queues one text message for writing and returns at once; the buffer is
  // shared, not copied, so one message can go to many connections. Refuses
  // (false, nothing queued) when limit messages already wait, the one being
  // written included, or when the connection is closing.
  virtual bool TrySend(std::shared_ptr<const std::string> text, size_t limit) = 0;

  // Serves the connection on its IO strand from now on (Read must not be
  // used any more): every message, the first-message time-out and the end go
  // to handler, held weakly, so that reports stop once its owner drops it.
  // Call once.
  virtual void Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) = 0;

  // Runs work on the server's few threads for blocking WebSocket work, in
  // turn with other connections'; shutdown waits for it. work must not throw.
  virtual void RunBlocking(std::function<void()> work) = 0;

  // Starts the closing handshake with code and reason (once; later calls do
  // nothing). Never blocks; messages queued by TrySend and not yet started
  // are dropped; the socket is shut after the peer answers or a few seconds
  // pass. Reads and writes fail from then on.
  virtual void Close(uint16_t code, std::string_view reason) = 0;

  // Whether the connection has ended or is closing.
  virtual bool Closed() const = 0;

  // The peer as "ip:port".
  virtual std::string RemoteAddr() const = 0;
};

// TrySend of one message to many connections, in a few batches handed to
// the IO threads rather than one hand-off per connection. Returns the
// indexes of the connections that refused it.
std::vector<size_t> TrySendAll(const std::vector<WebSocket*>& conns, const std::shared_ptr<const std::string>& text,
                               size_t limit);

}  // namespace ostrel::httpd
