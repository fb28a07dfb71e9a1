// The route declaration registry: every route's method, pattern,
// authentication class and permission, declared once at start-up.
//
// A bad declaration is a programming error: Register stops the process while
// the router is being built. Thread-safe (a reader/writer lock).
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "core/pkg/types/names.h"

namespace ostrel::auth {

struct RouteDeclaration {
  std::string method;  // upper-cased
  std::string pattern;
  types::AuthClass auth_class;
  types::Permission permission;  // required for class "P", empty otherwise
  std::string description;
};

class RouteRegistry {
 public:
  // Adds one declaration; prints the reason and aborts on a bad one.
  void Register(std::string_view method, std::string_view pattern, std::string_view auth_class,
                std::string_view permission, std::string_view description);

  // As Register, but returns the reason instead of stopping: "invalid auth
  // class %q for route %s %s", "route %s %s declared as Class P but missing
  // explicit permission", "conflicting route registration for %s %s:
  // existing (%s, %s) vs new (%s, %s)".
  Error TryRegister(std::string_view method, std::string_view pattern, std::string_view auth_class,
                    std::string_view permission, std::string_view description);

  // The declaration of method and pattern, if any.
  bool Lookup(std::string_view method, std::string_view pattern, RouteDeclaration& out) const;
  std::vector<RouteDeclaration> All() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RouteDeclaration, std::less<>> routes_;  // guarded by mu_; key "METHOD:pattern"
};

}  // namespace ostrel::auth
