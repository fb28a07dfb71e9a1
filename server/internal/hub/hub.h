// The event hub: carries the scheduler's live messages to every connected
// WebSocket client, unchanged, and replays missed journal events on request.
//
// Senders never wait: Broadcast offers to a bounded queue, and the hub loop
// offers each message (one shared buffer) to every client's bounded outbound
// queue, which the connection's own IO strand writes out; a client whose
// queue is full is evicted (1008 "slow consumer evicted") rather than
// slowing the others.
//
// No thread is held per client: the upgrade is answered and the connection
// served on the transport's IO threads (reads, pings, the first-frame wait);
// only the first frame's sign-in (and the replay's one read) run on the
// transport's few threads for blocking WebSocket work, one client after
// another. A replay is queued whole (at most replay_limit messages) beside
// the live ones. Connections still waiting for their first frame are limited
// per client address and in all, and every client's inbound frames, pings
// and pongs included, per second. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pkg/runtime/bounded_queue.h"
#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/auth/service.h"
#include "server/internal/httpd/message.h"
#include "server/internal/monitors/broadcaster.h"
#include "server/internal/store/pg/pool.h"

namespace ostrel::hub {

struct Options {
  size_t broadcast_capacity = 1024;
  size_t send_capacity = 128;
  size_t max_clients = 1000;
  size_t max_per_user = 10;
  int max_messages_per_second = 20;  // inbound frames of every kind
  // Connections waiting for (or signing in with) their first frame.
  size_t max_pending = 512;
  size_t max_pending_per_address = 32;
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(30);
  int32_t replay_limit = 200;
  // Origin hosts accepted besides the request's own host; "*" accepts any.
  std::vector<std::string> allowed_hosts = {"localhost", "127.0.0.1"};
};

class Hub final : public monitors::Broadcaster {
 public:
  // pool (for the replay) and service (for first-frame sign-in) must
  // outlive the hub.
  Hub(store::pg::Pool& pool, auth::Service& service, Options options = {});
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Queues message for every client; drops it with a warning when the
  // queue is full. Never waits.
  void Broadcast(std::string message) override;

  // The hub loop: fans queued messages out until ctx ends, then closes every
  // connection with 1001 "server shutting down" and refuses new ones, so
  // that once it returns the hub holds no connection.
  void Run(const Context& ctx);

  // GET /ws: checks origin and credentials, upgrades, and hands the
  // connection to the transport; returns once it is registered or waiting
  // for its first frame (after a replay, when one is asked for).
  httpd::Response ServeHTTP(httpd::Request& req);

  // An empty origin, the request's own host, or an allowed host.
  bool IsOriginAllowed(std::string_view origin, std::string_view host) const;

  size_t ClientCount() const;
  // Connections waiting for their first frame.
  size_t PendingCount() const;

 private:
  struct Client;

  bool IsAllowedOrigin(std::string_view origin) const;
  Error AddPending(const std::shared_ptr<Client>& c);
  Error Register(const std::shared_ptr<Client>& c);
  void Unregister(const std::shared_ptr<Client>& c);
  // The connection is over: the client leaves every table.
  void Forget(Client& c);
  // Takes c out of the waiting ones; what held it, if it was there.
  std::shared_ptr<Client> DropPendingLocked(const Client& c);
  bool IsRegistered(const Client* c) const;
  void BroadcastMessage(const std::shared_ptr<const std::string>& message);
  void CloseAll();
  // On the connection's strand:
  void OnMessage(const std::shared_ptr<Client>& c, std::string message);
  // Every inbound frame but the first one counts against the message rate;
  // past it the client is closed.
  void CountInbound(const std::shared_ptr<Client>& c);
  void OnFirstMessageTimeout(Client& c);
  // On a thread that may block:
  void FinishFirstFrameAuth(const std::shared_ptr<Client>& c, const std::string& frame);
  std::optional<auth::Principal> AuthenticateFirstFrame(const Context& ctx, const std::string& frame,
                                                        std::string_view peer);
  // Registers c, and replays when its request asked for it.
  void Admit(const std::shared_ptr<Client>& c);
  void ReplayMissedEvents(const Context& ctx, const std::shared_ptr<Client>& c, int64_t seq);

  store::pg::Pool& pool_;
  auth::Service& service_;
  const Options opts_;
  BoundedQueue<std::shared_ptr<const std::string>> broadcast_;

  mutable std::shared_mutex mu_;
  // guarded by mu_ (and each Client's gone flag):
  std::unordered_map<const Client*, std::shared_ptr<Client>> clients_;
  std::unordered_map<int64_t, size_t> user_conns_;
  // Waiting for their first frame, and how many of them per client address.
  std::unordered_map<const Client*, std::shared_ptr<Client>> pending_;
  std::unordered_map<std::string, size_t> pending_per_address_;
  bool closed_ = false;  // CloseAll ran: nothing is registered any more
};

// The hub start-up builds, with the default Options.
std::shared_ptr<Hub> NewHub(store::pg::Pool& pool, auth::Service& service);

}  // namespace ostrel::hub
