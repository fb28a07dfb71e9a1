// A server-side WebSocket connection after a successful handshake.
//
// The transport runs the connection on its IO threads; this interface lets a
// handler thread use it with plain blocking calls. Thread-safety: one thread
// may Read while another Writes or Pings; Close may be called from any thread
// at any time. Every blocking call ends when its context ends, leaving the
// connection usable (a timed-out Write closes it, as a half-written frame
// cannot be taken back). A WebSocket must not outlive the Server it came from.
#pragma once

#include <cstddef>
#include <cstdint>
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

class WebSocket {
 public:
  virtual ~WebSocket() = default;  // closes the connection if still open

  // The next whole message (text or binary). Fails with ctx.Err() when ctx
  // ends first, or with an error wrapping ErrWebSocketClosed when the peer
  // closed, the connection broke or the message was too large.
  virtual Result<std::string> Read(const Context& ctx) = 0;

  // Sends one text message; returns once it is written.
  virtual Error Write(const Context& ctx, std::string_view text) = 0;

  // Sends a ping and waits for the peer's pong.
  virtual Error Ping(const Context& ctx) = 0;

  // Queues one text message for writing and returns at once; the buffer is
  // shared, not copied, so one message can go to many connections. Refuses
  // (false, nothing queued) when limit messages already wait, the one being
  // written included, or when the connection is closing.
  virtual bool TrySend(std::shared_ptr<const std::string> text, size_t limit) = 0;

  // Queues a ping without waiting for the answer; Pongs counts the pongs
  // received so far.
  virtual void SendPing() = 0;
  virtual uint64_t Pongs() const = 0;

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
