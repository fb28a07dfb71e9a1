// The engine's shared state and the helpers its parts share. Includes
// Boost.Beast: only the engine's own sources include this header.
//
// Each connection lives on its own strand: it reads one request, hands it to
// a worker thread, and writes the answer back on the strand, so at most one
// read and one write are ever in flight per connection. WebSocket sessions
// keep the same rule: one write at a time, which takes what is queued on the
// strand in one go.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/server.h"
#include "server/internal/httpd/worker_pool.h"

namespace ostrel::httpd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

inline std::string EndpointText(const tcp::endpoint& ep) {
  return JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

// A connection or WebSocket the server can close when it stops.
class Tracked {
 public:
  virtual ~Tracked() = default;
  virtual void OnShutdown() = 0;  // close if idle
  virtual void ForceClose() = 0;
};

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        acceptor(net::make_strand(ioc)),
        own_lane(opts.own_lane_workers),
        websocket_lane(opts.websocket_workers),
        workers(WorkerPoolLimits{.max_threads = opts.max_workers, .core_threads = opts.core_workers}) {}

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
  std::condition_variable_any cv;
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
  WorkerPool websocket_lane;
  WorkerPool workers;
};

}  // namespace ostrel::httpd
