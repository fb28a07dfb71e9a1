// The HTTP front of the server: the middleware chain, the route declarations
// and every mounted handler, as one httpd::Handler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/api/handlers.h"
#include "server/internal/api/small_handlers.h"
#include "server/internal/httpd/message.h"
#include "server/internal/logging/log.h"

namespace ostrel::api {

inline constexpr size_t kMaxBodyBytes = 1 << 20;

// What the router is built from. The box, the outbound policy and the
// checker registry exist in every start-up and are required; without a
// database the readiness probe, service, queries, push checker, hub and
// scheduler are absent (empty or null). Start-up owns everything referred
// to, and it must outlive the router.
struct RouterDeps {
  RouterDeps(const secret::Box& box, std::shared_ptr<const netx::Policy> policy, checkers::Registry& registry);

  const secret::Box& box;
  std::shared_ptr<const netx::Policy> policy;  // not null; device reboots keep it while they run
  checkers::Registry& registry;
  std::shared_ptr<const logging::Logger> logger;  // null: the default logger
  Pinger readiness;
  auth::Service* service = nullptr;
  store::gen::Queries* queries = nullptr;
  checkers::PushChecker* push_checker = nullptr;
  httpd::Handler hub;  // GET /ws
  scheduler::Scheduler* scheduler = nullptr;
  bool secure_cookies = true;
  std::vector<std::string> trusted_proxies;
};

// Whether req asks for the liveness or readiness probe, which the transport
// runs apart from other handlers so that probes never wait behind them.
bool IsHealthProbe(const httpd::Request& req);

// Builds the router. With a service, every route is declared in its
// registry first; a bad declaration stops the process.
httpd::Handler NewRouter(const RouterDeps& deps);

}  // namespace ostrel::api
