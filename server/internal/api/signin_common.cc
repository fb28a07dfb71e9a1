#include "server/internal/api/signin_common.h"

#include <chrono>
#include <optional>

#include "server/internal/api/json_body.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/auth/user_dto.h"

namespace ostrel::api::signin {

httpd::Response PasswordRefused(auth::Service& service, httpd::Request& req, const Error& err,
                                std::string_view username, std::string_view action, std::string_view detail) {
  if (err.Is(auth::ErrHashingBusy())) {
    // Nothing was checked, so nothing is recorded; the caller may come back.
    httpd::Response busy = httpd::Response::PlainError(503, "server busy; please try again later");
    busy.headers.Set("Retry-After", "1");
    return busy;
  }
  if (err.Is(auth::ErrTooManyRequests())) {
    // Turned away by a throttle without a look at the password: a flood of
    // these must cost next to nothing, so none waits for the audit chain's
    // one writer (the access log still shows each). The answer leaves when
    // a checked attempt on a throttled name would, from a timer: a flood
    // that sends its next attempt on each answer then runs at a pace the
    // server does not notice, and learns nothing from the timing.
    httpd::Response refused = httpd::Response::PlainError(401, "invalid username or password");
    refused.hold_for = auth::kLongestAccountDelay;
    return refused;
  }
  (void)service.AppendAuditLog(req.ctx, {.actor_label = std::string(username),
                                         .action = std::string(action),
                                         .object_type = "user",
                                         .object_id = std::string(username),
                                         .outcome = auth::kOutcomeDenied,
                                         .address = auth::CleanIPAddress(req.remote_addr),
                                         .detail = auth::AuditSentence(detail)});
  return httpd::Response::PlainError(401, "invalid username or password");
}

httpd::Response IssueTokenPairAnswer(auth::Service& service, httpd::Request& req, const store::gen::User& user,
                                     std::string_view action, std::string_view detail) {
  // Tokens that could not be stored would not work: refuse rather than hand them out.
  auto pair = service.IssueTokenPair(req.ctx, user.id, std::nullopt, req.headers.Get("User-Agent"));
  if (!pair.ok()) return httpd::Response::PlainError(500, "internal error");
  (void)service.AppendAuditLog(req.ctx, {.actor_user_id = user.id,
                                         .actor_label = user.username,
                                         .action = std::string(action),
                                         .object_type = "token",
                                         .object_id = pair->refresh_lookup_id,
                                         .outcome = auth::kOutcomeSuccess,
                                         .address = auth::CleanIPAddress(req.remote_addr),
                                         .detail = auth::AuditSentence(detail)});
  types::LoginResponse answer;
  answer.user = auth::ToUserDTO(user, false);
  answer.access_token = pair->access_token;
  answer.refresh_token = pair->refresh_token;
  answer.expires_in = std::chrono::seconds(auth::kAccessTokenLifetime).count();
  return EncodeJSON(200, answer);
}

}  // namespace ostrel::api::signin
