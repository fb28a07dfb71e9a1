/*
 * Collects route declarations in a map keyed by upper-cased method and pattern, checking each one
 * before it is stored. Register wraps TryRegister and turns its error into an abort of the
 * process. Lookup builds its key the same way, so the method's letter case does not matter;
 * readers share the lock, while a registration holds it alone.
 */
#include "server/internal/auth/route_registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/pkg/runtime/text.h"

namespace ostrel::auth {

namespace {

// Changes only ASCII a to z, whatever the locale; other bytes pass through.
std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string MakeKey(std::string_view method, std::string_view pattern) {
  return fmt::format("{}:{}", ToUpper(method), pattern);
}

}  // namespace

Error RouteRegistry::TryRegister(std::string_view method, std::string_view pattern, std::string_view auth_class,
                                 std::string_view permission, std::string_view description) {
  std::unique_lock lock(mu_);
  std::string m = ToUpper(method);
  if (auth_class != types::kAuthPublic && auth_class != types::kAuthCredential && auth_class != types::kAuthMachine &&
      auth_class != types::kAuthPermission) {
    return Error::New(fmt::format("invalid auth class {} for route {} {}", Quote(auth_class), m, pattern));
  }
  if (auth_class == types::kAuthPermission && permission.empty()) {
    return Error::New(fmt::format("route {} {} declared as Class P but missing explicit permission", m, pattern));
  }
  std::string key = MakeKey(m, pattern);
  // Declaring a route again with the same class and permission is accepted, and the newer
  // description replaces the old one. Only a different class or permission is a conflict.
  if (auto it = routes_.find(key); it != routes_.end()) {
    const RouteDeclaration& old = it->second;
    if (old.auth_class != auth_class || old.permission != permission) {
      return Error::New(fmt::format("conflicting route registration for {} {}: existing ({}, {}) vs new ({}, {})", m,
                                    pattern, old.auth_class, old.permission, auth_class, permission));
    }
  }
  routes_[key] = RouteDeclaration{m, std::string(pattern), std::string(auth_class), std::string(permission),
                                  std::string(description)};
  return {};
}

void RouteRegistry::Register(std::string_view method, std::string_view pattern, std::string_view auth_class,
                             std::string_view permission, std::string_view description) {
  if (Error err = TryRegister(method, pattern, auth_class, permission, description)) {
    std::fprintf(stderr, "fatal: %s\n", err.Text().c_str());
    // abort need not flush open streams, so the reason is pushed out first.
    std::fflush(stderr);
    std::abort();
  }
}

bool RouteRegistry::Lookup(std::string_view method, std::string_view pattern, RouteDeclaration& out) const {
  std::shared_lock lock(mu_);
  auto it = routes_.find(MakeKey(method, pattern));
  if (it == routes_.end()) return false;
  // A copy, so it stays good after the lock is released; on a miss out keeps its old value.
  out = it->second;
  return true;
}

std::vector<RouteDeclaration> RouteRegistry::All() const {
  std::shared_lock lock(mu_);
  std::vector<RouteDeclaration> out;
  for (const auto& [k, v] : routes_) out.push_back(v);
  return out;
}

}  // namespace ostrel::auth
