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

// Who may call a route; the route registry knows each class by its letter.
enum class AuthClass {
  kPublic,      // anyone
  kCredential,  // the request presents credentials itself
  kPermission,  // a signed-in caller holding the row's permission
  kMachine,     // a machine endpoint
};

// The registry's letter for c ("A", "C", "P" or "M").
std::string_view Letter(AuthClass c);

// When a declared route is served. Everything the database carries (the
// authentication service, the query set, the scheduler) comes with it or
// not at all.
enum class Mount {
  kAlways,        // whatever the start-up had
  kWithDatabase,  // only with the database
  // With the database; without it only the permission check answers, and as
  // nobody can sign in then, it refuses every caller.
  kRefusedWithoutDatabase,
  kWithHub,  // only with the event hub
  kNo,       // declared for the record only: nothing answers it
};

// Who refuses a permission row's callers that lack the permission.
enum class Checked {
  kByRouter,   // the router's permission check, before the handler
  kByHandler,  // the handler itself (the WebSocket stream authenticates its upgrade)
};

// What answers a route: a function making its handler from the router's
// handler records, or NotServed. It has no default and takes no null, so a
// row that does not say what answers it does not compile.
class Endpoint {
 public:
  // Null only when the start-up lacked what the handler needs (a record
  // made only with the database).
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
  AuthClass auth_class;
  std::string_view permission;  // only for kPermission
  std::string_view description;
  Mount mount;
  Endpoint endpoint;  // NotServed exactly for Mount::kNo
  Checked checked = Checked::kByRouter;
};

// The 41 declarations, in order.
std::span<const RouteRow> RouteTable();

// Declares every row in registry.
void RegisterAllRoutes(auth::RouteRegistry& registry);

}  // namespace ostrel::api
