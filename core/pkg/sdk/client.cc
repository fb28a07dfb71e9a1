/*
 * Calls the server's HTTP API with JSON bodies: signs in, keeps the tokens, and turns answers into
 * typed records or errors. Calls made after sign-in go through DoRequest, directly or by way of
 * Call; it sends with ExecuteRequest and, on 401, refreshes the tokens and sends again.
 * DecodeAnswer then checks the size of an answer and decodes it. mu_ guards the tokens, the user
 * and the kept monitor list and is not held across a request, while refresh_mu_ is held for a
 * whole refresh and is taken before mu_.
 */
#include "core/pkg/sdk/client.h"

#include <fmt/format.h>

#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/answer_size.h"

namespace ostrel::sdk {

const Error& ErrUnauthorized() {
  static const Error e = Error::New("unauthorized");
  return e;
}

const Error& ErrTwoFactorRequired() {
  static const Error e = Error::New("two-factor authentication code required");
  return e;
}

const Error& ErrConnectionFailed() {
  static const Error e = Error::New("failed to connect to server");
  return e;
}

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// Far above any real answer (a list of thousands of monitors); only a
// runaway peer reaches it.
constexpr int64_t kMaxAnswerBytes = int64_t{64} << 20;

// The {"error": "..."} body of a refused device call.
struct ErrorBody {
  std::string error;
};

Error FromJson(const json::Value& v, ErrorBody& out) {
  json::ObjectReader r(v, "ErrorBody");
  r.Field("error", out.error);
  return r.Finish();
}

// The size check comes first, so an oversized answer is refused before any record is built. Both
// errors carry what as their prefix.
template <typename T>
Result<T> DecodeAnswer(const std::string& body, std::string_view what) {
  if (Error err = CheckAnswerSize(body)) return Error::Wrap(what, err);
  T out{};
  if (Error err = json::Decode(body, out)) return Error::Wrap(what, err);
  return out;
}

Error StatusError(std::string_view prefix, int status) { return Error::New(fmt::format("{} {}", prefix, status)); }

Error StatusBodyError(std::string_view prefix, int status, const std::string& body) {
  return Error::New(fmt::format("{} {}: {}", prefix, status, body));
}

// "device info request failed (403): forbidden", or the bare status when
// the body carries no error text.
Error DeviceError(std::string_view failed, std::string_view returned, int status, const std::string& body) {
  ErrorBody eb;
  // An Error tests true when something failed, so this needs a body that decoded and a non-empty
  // text. A decoding error is dropped, and the caller sees the status alone.
  if (!json::Decode(body, eb) && !eb.error.empty())
    return Error::New(fmt::format("{} ({}): {}", failed, status, eb.error));
  return StatusError(returned, status);
}

// A tag goes back to the server as it came, so only a short one of visible
// ASCII is kept: anything else would make the next request malformed.
std::string UsableTag(const std::string& tag) {
  // An empty result makes the next list request unconditional. The range 0x21 to 0x7e leaves out
  // spaces, line breaks and other control characters.
  constexpr size_t kMaxTag = 128;
  if (tag.size() > kMaxTag) return "";
  for (unsigned char c : tag)
    if (c < 0x21 || c > 0x7e) return "";
  return tag;
}

// format_prefix is inserted as plain text, not read as a format: "/api/v1/monitors/", 7 and
// "/check" give "/api/v1/monitors/7/check".
std::string IdPath(std::string_view format_prefix, int64_t id, std::string_view suffix = "") {
  return fmt::format("{}{}{}", format_prefix, id, suffix);
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::shared_ptr<HttpClient> http,
                                          std::chrono::nanoseconds timeout) {
  std::string text(base_url.empty() ? std::string_view(kDefaultBaseUrl) : base_url);
  // "localhost:3001" parses as scheme "localhost"; caught here, it gets a
  // message that says what to write instead of a transport error later.
  const std::string_view view = text;
  if (!EqualFold(view.substr(0, 7), "http://") && !EqualFold(view.substr(0, 8), "https://")) {
    return Error::Wrap("invalid base URL",
                       Error::New(fmt::format("{} must begin with http:// or https:// (for example {})", Quote(text),
                                              kDefaultBaseUrl)));
  }
  // text passed the scheme test, so it is not empty and back() is valid. Only one trailing slash
  // is taken off.
  if (text.back() == '/') text.pop_back();
  auto parsed = ParseUrl(text);
  if (!parsed.ok()) return Error::Wrap("invalid base URL", parsed.error());
  if (parsed->host.empty()) {
    return Error::Wrap("invalid base URL", Error::New(fmt::format("{} names no server", Quote(base_url))));
  }
  if (!http) {
    HttpClientOptions options;
    // Rounded up, so a positive timeout under a millisecond becomes 1 ms and not 0; 1500
    // microseconds become 2 ms. Zero or less means the default. When the caller passes its own
    // http, timeout is ignored.
    options.timeout = timeout.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(timeout)
                                          : std::chrono::milliseconds(kDefaultTimeout);
    http = std::make_shared<HttpClient>(std::move(options));
  }
  return std::make_unique<Client>(std::move(*parsed), std::move(http));
}

Client::Client(Url base, std::shared_ptr<HttpClient> http) : base_(std::move(base)), http_(std::move(http)) {}

// --- request path -------------------------------------------------------------

Result<Client::Answer> Client::ExecuteRequest(const Context& ctx, std::string_view method, std::string_view path,
                                              bool auth, std::string_view body, std::string_view if_none_match) {
  // Sends one request and does not judge the status: a 401 or 500 comes back as an Answer. An
  // error means that the request could not be built or that no whole answer was read.
  auto ref = ParseUrl(path);
  if (!ref.ok()) return ref.error();

  HttpRequest req;
  req.method = std::string(method);
  req.url = ResolveReference(base_, *ref).String();
  req.body = std::string(body);
  req.max_body_bytes = kMaxAnswerBytes;
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Accept", "application/json");
  if (auth) {
    std::string token;
    {
      // The token is copied so that the lock is gone before the network call; holding it would
      // make a refresh or sign-in wait for the server.
      std::shared_lock lock(mu_);
      token = access_token_;
    }
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  }
  if (!if_none_match.empty()) req.headers.Add("If-None-Match", std::string(if_none_match));

  // Checked before sending, so a malformed request is not reported as a failed connection.
  if (Error err = ValidateHttpRequest(req)) return err;

  HttpResult res = http_->Do(ctx, req);
  if (!res.ok()) {
    // A failure while reading the body is kept apart from ErrConnectionFailed, since the server
    // was reached. Other failures carry both errors as causes, so a caller can test for the
    // general one or the transport's own.
    if (res.error.Is(ErrHttpBodyRead())) return Error::Wrap("reading response body", res.error);
    return Error::WithCauses(ErrConnectionFailed().Text() + ": " + res.error.Text(),
                             {ErrConnectionFailed(), res.error});
  }
  return Answer{std::move(res.response.body), res.response.status, res.response.headers.Get("ETag").value_or("")};
}

Result<Client::Answer> Client::DoRequest(const Context& ctx, std::string_view method, std::string_view path, bool auth,
                                         std::string_view body, std::string_view if_none_match) {
  // Sends a request and, when an authorized one gets 401, renews the tokens and sends it once
  // more. The second answer is returned whatever its status, so a server that keeps answering 401
  // cannot cause a loop. Sign-in calls pass auth as false, since their 401 concerns the
  // credentials in the body.
  auto first = ExecuteRequest(ctx, method, path, auth, body, if_none_match);
  if (!first.ok() || !auth || first->status != 401) return first;

  std::string seen, refresh;
  {
    std::shared_lock lock(mu_);
    seen = access_token_;
    refresh = refresh_token_;
  }
  if (refresh.empty()) return first;
  // A refused refresh is not reported by itself: the caller reports its own 401.
  if (RefreshTokensInternal(ctx, seen)) return first;
  return ExecuteRequest(ctx, method, path, true, body, if_none_match);
}

Error Client::RefreshTokensInternal(const Context& ctx, const std::string& seen_access_token) {
  // Held for the whole exchange, so threads that got 401 together refresh one at a time. If two
  // saw token A and the first stores B, the second finds B instead of A, returns without a
  // request, and DoRequest sends again with B.
  std::lock_guard refresh_lock(refresh_mu_);
  std::string current, refresh;
  {
    std::shared_lock lock(mu_);
    current = access_token_;
    refresh = refresh_token_;
  }
  // Another thread renewed the pair while this one waited.
  if (!seen_access_token.empty() && !current.empty() && seen_access_token != current) return {};

  auto body = json::Encode(types::TokenRefreshRequest{refresh});
  if (!body.ok()) return body.error();
  // Goes without the access token, and straight to ExecuteRequest, which does not refresh: a way
  // back into this method would lock refresh_mu_ twice on one thread.
  auto answer = ExecuteRequest(ctx, "POST", "/api/v1/auth/refresh", false, *body);
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) return ErrUnauthorized();
  auto pair = DecodeAnswer<types::TokenRefreshResponse>(answer->body, "parsing refresh response");
  if (!pair.ok()) return pair.error();

  // Both tokens change under one lock, so a reader does not get an old one paired with a new one.
  // The failures above leave the old pair in place.
  std::unique_lock lock(mu_);
  access_token_ = pair->access_token;
  refresh_token_ = pair->refresh_token;
  return {};
}

Result<Client::Answer> Client::Call(const Context& ctx, std::string_view method, std::string_view path,
                                    std::string_view body, std::initializer_list<int> ok_statuses,
                                    std::string_view status_error, bool with_body, std::string_view if_none_match) {
  // Adds the status check to DoRequest: a status outside ok_statuses becomes an error starting
  // with status_error, and with_body decides if the server's text is added.
  auto answer = DoRequest(ctx, method, path, true, body, if_none_match);
  if (!answer.ok()) return answer;
  for (int ok : ok_statuses)
    if (answer->status == ok) return answer;
  if (with_body) return StatusBodyError(status_error, answer->status, answer->body);
  return StatusError(status_error, answer->status);
}

// --- sign-in ------------------------------------------------------------------

LoginResult Client::Login(const Context& ctx, std::string_view username, std::string_view password) {
  LoginResult out;
  auto body = json::Encode(types::LoginRequest{std::string(username), std::string(password)});
  if (!body.ok()) {
    out.error = body.error();
    return out;
  }
  auto answer = DoRequest(ctx, "POST", "/api/v1/auth/login", false, *body);
  if (!answer.ok()) {
    out.error = answer.error();
    return out;
  }
  if (answer->status != 200) {
    out.error = ErrUnauthorized();
    return out;
  }
  auto resp = DecodeAnswer<types::LoginResponse>(answer->body, "parsing login response");
  if (!resp.ok()) {
    out.error = resp.error();
    return out;
  }
  out.response = std::move(*resp);
  std::unique_lock lock(mu_);
  // No session exists yet: only the temporary token is stored, for SubmitTwoFactor, and an earlier
  // token pair and user stay as they were. The caller gets both the response and the error.
  if (out.response.requires_2fa) {
    temp_token_2fa_ = out.response.temp_token;
    out.error = ErrTwoFactorRequired();
    return out;
  }
  access_token_ = out.response.access_token;
  refresh_token_ = out.response.refresh_token;
  user_ = out.response.user;
  return out;
}

Result<types::LoginResponse> Client::SubmitTwoFactor(const Context& ctx, std::string_view code) {
  // Second step of a sign-in that ended in ErrTwoFactorRequired. The temporary token is cleared
  // only on success, so after a refused code the next call sends the same one again.
  types::TwoFactorRequest req;
  {
    std::shared_lock lock(mu_);
    req.temp_token = temp_token_2fa_;
  }
  req.code = std::string(code);
  auto body = json::Encode(req);
  if (!body.ok()) return body.error();
  auto answer = DoRequest(ctx, "POST", "/api/v1/auth/2fa", false, *body);
  if (!answer.ok()) return answer.error();
  if (answer->status != 200) return ErrUnauthorized();
  auto resp = DecodeAnswer<types::LoginResponse>(answer->body, "parsing 2fa response");
  if (!resp.ok()) return resp;
  std::unique_lock lock(mu_);
  access_token_ = resp->access_token;
  refresh_token_ = resp->refresh_token;
  user_ = resp->user;
  temp_token_2fa_.clear();
  return resp;
}

// --- monitors -----------------------------------------------------------------

Result<std::vector<types::MonitorDTO>> Client::ListMonitors(const Context& ctx) {
  auto list = ListMonitorsShared(ctx);
  if (!list.ok()) return list.error();
  // Copies the whole list out of the shared one; ListMonitorsShared avoids that.
  return **list;
}

// Fetches the list, or gets 304 and reuses the last one when its tag is still current. List and
// tag are copied under one lock, so on 304 the list returned is the one the tag named, even if
// another thread has replaced kept_list_ meanwhile.
Result<MonitorList> Client::ListMonitorsShared(const Context& ctx) {
  MonitorList kept;
  std::string tag;
  {
    std::shared_lock lock(mu_);
    kept = kept_list_;
    tag = kept_tag_;
  }
  // Without a list to fall back on, a tag would invite a 304 that cannot be answered.
  if (kept == nullptr) tag.clear();
  auto answer = Call(ctx, "GET", "/api/v1/monitors", "", {200, 304}, "server responded with status", false, tag);
  if (!answer.ok()) return answer.error();
  if (answer->status == 304) {
    // Only a list the request named can be current.
    if (tag.empty()) return StatusError("server responded with status", answer->status);
    return kept;
  }
  auto list = DecodeAnswer<std::vector<types::MonitorDTO>>(answer->body, "parsing monitors response");
  if (!list.ok()) return list.error();
  // Const, since several callers may share it; a new answer replaces the pointer and leaves lists
  // already handed out alone.
  auto fresh = std::make_shared<const std::vector<types::MonitorDTO>>(std::move(*list));
  std::unique_lock lock(mu_);
  // Stored together, so the tag belongs to the list. An unusable tag is stored empty, and the next
  // request fetches the full list.
  kept_list_ = fresh;
  kept_tag_ = UsableTag(answer->etag);
  return fresh;
}

Result<types::MonitorDTO> Client::CreateMonitor(const Context& ctx, const json::Value& payload) {
  auto body = json::Encode(payload);
  if (!body.ok()) return body.error();
  auto answer = Call(ctx, "POST", "/api/v1/monitors", *body, {200, 201}, "create monitor returned status", true);
  if (!answer.ok()) return answer.error();
  return DecodeAnswer<types::MonitorDTO>(answer->body, "parsing monitor response");
}

Error Client::DeleteMonitor(const Context& ctx, int64_t monitor_id) {
  // The body is not decoded; only the error is passed on, empty for 200 and 204.
  return Call(ctx, "DELETE", IdPath("/api/v1/monitors/", monitor_id), "", {200, 204}, "delete monitor returned status",
              false)
      .error();
}

Result<types::CheckResultDTO> Client::CheckMonitor(const Context& ctx, int64_t monitor_id) {
  auto answer = Call(ctx, "POST", IdPath("/api/v1/monitors/", monitor_id, "/check"), "", {200},
                     "check monitor returned status", true);
  if (!answer.ok()) return answer.error();
  return DecodeAnswer<types::CheckResultDTO>(answer->body, "parsing check result response");
}

Error Client::AcknowledgeIncident(const Context& ctx, int64_t incident_id) {
  return Call(ctx, "POST", IdPath("/api/v1/incidents/", incident_id, "/ack"), "", {200}, "acknowledge returned status",
              false)
      .error();
}

Result<types::DeviceTelemetryDTO> Client::GetDeviceInfo(const Context& ctx, int64_t monitor_id) {
  // Uses DoRequest rather than Call, so that DeviceError can pick the server's reason out of the
  // body.
  auto answer = DoRequest(ctx, "GET", IdPath("/api/v1/monitors/", monitor_id, "/device-info"), true, "");
  if (!answer.ok()) return answer.error();
  if (answer->status != 200)
    return DeviceError("device info request failed", "device info request returned status", answer->status,
                       answer->body);
  return DecodeAnswer<types::DeviceTelemetryDTO>(answer->body, "parsing device telemetry response");
}

Result<types::DeviceActionResponse> Client::RebootDevice(const Context& ctx, int64_t monitor_id,
                                                         std::string_view reason) {
  auto body = json::Encode(types::DeviceActionRequest{"reboot", std::string(reason)});
  if (!body.ok()) return body.error();
  auto answer = DoRequest(ctx, "POST", IdPath("/api/v1/monitors/", monitor_id, "/actions/reboot"), true, *body);
  if (!answer.ok()) return answer.error();
  if (answer->status != 200)
    return DeviceError("device reboot failed", "device reboot request returned status", answer->status, answer->body);
  return DecodeAnswer<types::DeviceActionResponse>(answer->body, "parsing reboot response");
}

// --- users --------------------------------------------------------------------

Result<std::vector<types::UserDTO>> Client::ListUsers(const Context& ctx) {
  auto answer = Call(ctx, "GET", "/api/v1/users", "", {200}, "list users returned status", true);
  if (!answer.ok()) return answer.error();
  return DecodeAnswer<std::vector<types::UserDTO>>(answer->body, "parsing users response");
}

Result<types::UserDTO> Client::CreateUser(const Context& ctx, const types::CreateUserRequest& req) {
  auto body = json::Encode(req);
  if (!body.ok()) return Error::Wrap("marshaling user create request", body.error());
  auto answer = Call(ctx, "POST", "/api/v1/users", *body, {200, 201}, "create user returned status", true);
  if (!answer.ok()) return answer.error();
  return DecodeAnswer<types::UserDTO>(answer->body, "parsing user response");
}

Result<types::UserDTO> Client::UpdateUser(const Context& ctx, int64_t user_id, const types::UpdateUserRequest& req) {
  auto body = json::Encode(req);
  if (!body.ok()) return Error::Wrap("marshaling user update request", body.error());
  // Only 200 is accepted, since the updated user is decoded from the body and a 204 would have
  // none.
  auto answer =
      Call(ctx, "PATCH", IdPath("/api/v1/users/", user_id), *body, {200}, "update user returned status", true);
  if (!answer.ok()) return answer.error();
  return DecodeAnswer<types::UserDTO>(answer->body, "parsing user response");
}

Error Client::DeleteUser(const Context& ctx, int64_t user_id) {
  return Call(ctx, "DELETE", IdPath("/api/v1/users/", user_id), "", {200, 204}, "delete user returned status", true)
      .error();
}

Error Client::ResetUserPassword(const Context& ctx, int64_t user_id, const types::ResetPasswordRequest& req) {
  auto body = json::Encode(req);
  if (!body.ok()) return Error::Wrap("marshaling reset password request", body.error());
  // 204 is accepted as well, as the body is not read on success. On a refusal with_body adds the
  // server's text to the error.
  return Call(ctx, "POST", IdPath("/api/v1/users/", user_id, "/reset-password"), *body, {200, 204},
              "reset password returned status", true)
      .error();
}

Error Client::ResetUser2FA(const Context& ctx, int64_t user_id) {
  return Call(ctx, "POST", IdPath("/api/v1/users/", user_id, "/reset-2fa"), "", {200, 204}, "reset 2fa returned status",
              true)
      .error();
}

Error Client::RevokeUserSessions(const Context& ctx, int64_t user_id) {
  // Acts on the server's sessions only: the tokens stored in this client are not cleared, even
  // when user_id is its own user.
  return Call(ctx, "DELETE", IdPath("/api/v1/users/", user_id, "/sessions"), "", {200, 204},
              "revoke user sessions returned status", true)
      .error();
}

}  // namespace ostrel::sdk
