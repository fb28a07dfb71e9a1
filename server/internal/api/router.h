// The HTTP front of the server: the middleware chain, the route declarations
// and every mounted handler, as one httpd::Handler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/api/handlers.h"
#include "server/internal/api/small_handlers.h"
#include "server/internal/httpd/message.h"
#include "server/internal/logging/log.h"

namespace ostrel::api {

inline constexpr size_t kMaxBodyBytes = 1 << 20;

// What start-up builds over the database: all of it or, without a
// database, none.
struct DatabaseParts {
  auth::Service& service;
  store::gen::Queries& queries;
  scheduler::Scheduler& scheduler;
};

// What the router is built from. The box and the checker registry exist in
// every start-up; the registry's outbound policy also governs device
// reboots and its push checker takes check-ins. Start-up owns everything
// referred to, and it must outlive the router.
struct RouterDeps {
  RouterDeps(const secret::Box& box, checkers::Registry& registry) : box(box), registry(registry) {}

  const secret::Box& box;
  checkers::Registry& registry;
  std::shared_ptr<const logging::Logger> logger;  // null: the default logger
  Pinger readiness;                               // absent without a database
  std::optional<DatabaseParts> database;          // absent: serving without a database
  httpd::Handler hub;                             // GET /ws; absent without the event hub
  bool secure_cookies = true;
  std::vector<std::string> trusted_proxies;
};

// Whether req asks for the liveness or readiness probe, which the transport
// runs apart from other handlers so that probes never wait behind them.
bool IsHealthProbe(const httpd::Request& req);

// Builds the router. With the database, every route is declared in the
// service's registry first; a bad declaration stops the process.
httpd::Handler NewRouter(const RouterDeps& deps);

}  // namespace ostrel::api
