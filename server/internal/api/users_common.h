// Steps shared by the user administration handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"
#include "server/internal/auth/service.h"
#include "server/internal/httpd/message.h"

namespace ostrel::api::users {

// The "id" path parameter as a signed 64-bit decimal; nullopt when it is not one.
std::optional<int64_t> PathUserID(const httpd::Request& req);

// Records a user event with the caller as actor ("system" without one).
void Audit(auth::Service& service, httpd::Request& req, std::string_view action, int64_t user_id,
           std::string_view outcome, std::string detail);

// A detail object written field by field: Detail([&](json::Writer& w) { w.Field("username", name); }).
template <typename Fields>
std::string Detail(Fields&& fields) {
  json::Writer w;
  w.BeginObject();
  fields(w);
  w.EndObject();
  auto text = std::move(w).Finish();
  return text.ok() ? std::move(*text) : std::string("{}");
}

inline std::string UsernameDetail(std::string_view username) {
  return Detail([&](json::Writer& w) { w.Field("username", username); });
}

// Whether role is one of the two the system knows.
inline bool KnownRole(std::string_view role) { return role == types::kRoleAdmin || role == types::kRoleUser; }

}  // namespace ostrel::api::users
