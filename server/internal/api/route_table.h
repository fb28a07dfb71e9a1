// The one table of every HTTP route: method, pattern, who may call it, the
// permission it needs, and whether it is served.
#pragma once

#include <span>
#include <string_view>

#include "server/internal/auth/route_registry.h"

namespace ostrel::api {

// When a declared route is served.
enum class Mount {
  kAlways,       // whatever the start-up had
  kWithService,  // only with the authentication service and the query set
  kWithHub,      // only with the event hub, and without a permission wrapper
  kNo,           // declared for the record only: nothing answers it
};

struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  std::string_view auth_class;  // "A" public, "C" credential, "P" permission, "M" machine
  std::string_view permission;
  std::string_view description;
  Mount mount;
};

// The 41 declarations, in order.
std::span<const RouteRow> RouteTable();

// Declares every row in registry (nothing without one).
void RegisterAllRoutes(auth::RouteRegistry* registry);

}  // namespace ostrel::api
