// The one table of every HTTP route: method, pattern, who may call it, the
// permission it needs, when it is served and what answers it. The router
// mounts the rows and declares them in the service's route registry; there
// is no other list of routes.
#pragma once

#include <span>
#include <string_view>

#include "server/internal/api/handlers.h"
#include "server/internal/auth/route_registry.h"

namespace ostrel::api {

// When a declared route is served.
enum class Mount {
  kAlways,       // whatever the start-up had
  kWithService,  // only with the authentication service and the query set
  kWithHub,      // only with the event hub, and without a permission wrapper
  kNo,           // declared for the record only: nothing answers it
};

// What answers a route: a function making its handler from the router's
// handler records, or NotServed. It has no default and takes no null, so a
// row that does not say what answers it does not compile.
class Endpoint {
 public:
  // Null only when the start-up lacked what the handler needs.
  using Factory = httpd::Handler (*)(const Handlers&);

  constexpr Endpoint(Factory factory) : factory_(factory), served_(true) {}  // NOLINT: table rows
  Endpoint(std::nullptr_t) = delete;
  // Declared for the record only.
  static constexpr Endpoint NotServed() { return Endpoint(); }

  constexpr bool Served() const { return served_; }
  // The handler; only for a served endpoint.
  httpd::Handler Make(const Handlers& h) const { return factory_(h); }

 private:
  constexpr Endpoint() : factory_(nullptr), served_(false) {}

  Factory factory_;
  bool served_;
};

struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  std::string_view auth_class;  // "A" public, "C" credential, "P" permission, "M" machine
  std::string_view permission;
  std::string_view description;
  Mount mount;
  Endpoint endpoint;  // NotServed exactly for Mount::kNo
};

// The 41 declarations, in order.
std::span<const RouteRow> RouteTable();

// Declares every row in registry.
void RegisterAllRoutes(auth::RouteRegistry& registry);

}  // namespace ostrel::api
