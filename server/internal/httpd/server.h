// The HTTP/1.1 server: accepts connections, reads requests under size and
// time limits, runs the handler on a worker thread and writes its answer,
// with keep-alive, graceful stop and WebSocket hand-off.
//
// Usage:
//   auto server = Server::Listen(options);   // binds
//   std::thread t([&] { Error e = (*server)->Serve(); ... });
//   ...
//   Error e = (*server)->Shutdown(ctx);       // Serve then returns ErrServerClosed
//
// Thread-safe. The Boost.Beast code stays in the engine's own sources
// (engine.h and the files including it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/httpd/message.h"

namespace ostrel::httpd {

// Returned by Serve after Shutdown; test with Is.
const Error& ErrServerClosed();
// Inside Listen's error when something else holds the address; test with Is.
const Error& ErrAddressInUse();

struct ServerOptions {
  std::string addr;  // "host:port" or "[v6]:port"; port 0 picks a free one
  Handler handler;
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds read_timeout{30000};  // the whole request, from its first byte
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{120000};  // waiting for the next request
  size_t max_header_bytes = 65536;
  // Bodies are read up to this size; a longer one is cut short, Body()
  // reports ErrBodyTooLarge and the connection closes after the answer.
  size_t max_body_bytes = 1 << 20;
  int io_threads = 2;
  size_t max_workers = 2048;
  // Handler threads start on demand up to this many; past it one more starts
  // only when requests have waited a moment, so that a burst of short
  // requests does not add a thread per request.
  size_t core_workers = 4;
  // Blocking work of WebSocket connections (a first frame's sign-in) runs on
  // a small pool of its own: clients connecting at once queue there.
  size_t websocket_workers = 4;
  // Requests for which this holds run on a small pool of their own, so that
  // they never queue behind other handlers (health probes).
  std::function<bool(const Request&)> own_lane;
  size_t own_lane_workers = 8;
  // Adds headers to the answers the transport makes itself (malformed
  // requests, 503 during shutdown, failed upgrades).
  std::function<void(Headers&)> own_answer_headers;
};

class Server {
 public:
  // Binds the listening socket. Error "listen tcp <addr>: <reason>", with
  // ErrAddressInUse inside when the address is taken.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options);
  ~Server();  // stops at once if still running

  // The bound address, with the actual port.
  std::string Addr() const;

  // Serves until Shutdown completes; then returns ErrServerClosed. Returns
  // another error only when accepting fails for good. Call once.
  Error Serve();

  // Stops accepting, closes idle connections and answers requests that
  // arrive from now on with 503; waits for running handlers and open
  // WebSockets until ctx ends, then cancels every handler's context, skips
  // the queued ones, closes whatever is left and returns ctx.Err() (nothing
  // when everything finished in time). Handlers still running are not
  // waited for here (the destructor waits for them).
  Error Shutdown(const Context& ctx);

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::httpd
