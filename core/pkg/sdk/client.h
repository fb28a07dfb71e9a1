// The desktop client's API client: one Client per signed-in session.
//
// A Client speaks the server's JSON API and opens its event stream. It holds
// the session's bearer tokens in memory only and renews them itself, once,
// when an authenticated call is answered 401 (never on a timer). Thread-safe:
// any number of threads may call it at once; concurrent 401s share one
// refresh. Every call takes a Context that bounds and cancels it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/sdk/url.h"
#include "core/pkg/types/records.h"

namespace ostrel::sdk {

// The address used when none is given: the server's default port on this machine.
inline constexpr char kDefaultBaseUrl[] = "http://localhost:3001";

// Error identities; wrapped errors stay testable with Error::Is.
const Error& ErrUnauthorized();       // "unauthorized"
const Error& ErrTwoFactorRequired();  // "two-factor authentication code required"
const Error& ErrConnectionFailed();   // "failed to connect to server"

// Receives the bytes of each stream message, one call at a time, on the
// thread that runs StreamEvents.
using StreamHandler = std::function<void(std::string_view message)>;

// A monitor list as the client keeps it: shared and never changed.
using MonitorList = std::shared_ptr<const std::vector<types::MonitorDTO>>;

// A sign-in answer and its error: with ErrTwoFactorRequired both are set.
struct [[nodiscard]] LoginResult {
  types::LoginResponse response;
  Error error;
};

class Client {
 public:
  // Use NewClient.
  Client(Url base, std::shared_ptr<HttpClient> http);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sign-in. Any answer but 200 is ErrUnauthorized and changes nothing; an
  // answer asking for a second factor keeps its temporary token and comes
  // back with ErrTwoFactorRequired.
  LoginResult Login(const Context& ctx, std::string_view username, std::string_view password);
  // The second step, with the temporary token kept by Login.
  Result<types::LoginResponse> SubmitTwoFactor(const Context& ctx, std::string_view code);

  Result<std::vector<types::MonitorDTO>> ListMonitors(const Context& ctx);
  // The same list, asked for conditionally: the client keeps the last list
  // it decoded with the server's tag for it, and while the server answers
  // that this list is current (304), returns that very object again without
  // reading anything. Callers tell an unchanged list by its address.
  Result<MonitorList> ListMonitorsShared(const Context& ctx);
  // payload: the new monitor's fields as a JSON object.
  Result<types::MonitorDTO> CreateMonitor(const Context& ctx, const json::Value& payload);
  Error DeleteMonitor(const Context& ctx, int64_t monitor_id);
  Result<types::CheckResultDTO> CheckMonitor(const Context& ctx, int64_t monitor_id);
  Error AcknowledgeIncident(const Context& ctx, int64_t incident_id);
  Result<types::DeviceTelemetryDTO> GetDeviceInfo(const Context& ctx, int64_t monitor_id);
  Result<types::DeviceActionResponse> RebootDevice(const Context& ctx, int64_t monitor_id, std::string_view reason);

  Result<std::vector<types::UserDTO>> ListUsers(const Context& ctx);
  Result<types::UserDTO> CreateUser(const Context& ctx, const types::CreateUserRequest& req);
  Result<types::UserDTO> UpdateUser(const Context& ctx, int64_t user_id, const types::UpdateUserRequest& req);
  Error DeleteUser(const Context& ctx, int64_t user_id);
  Error ResetUserPassword(const Context& ctx, int64_t user_id, const types::ResetPasswordRequest& req);
  Error ResetUser2FA(const Context& ctx, int64_t user_id);
  Error RevokeUserSessions(const Context& ctx, int64_t user_id);

  // Opens the event stream and hands each message to handler (may be empty)
  // until the stream ends; returns why it ended (the context's error when
  // the context ended). A stream the server refuses as unauthorised ends
  // with an error that Is ErrUnauthorized, after the tokens were renewed
  // once (shared with concurrent renewals), so the next call presents the
  // new access token.
  Error StreamEvents(const Context& ctx, const StreamHandler& handler);
  // As above; on_open (may be empty) runs once, on the calling thread, when
  // the server has answered a ping sent after the sign-in frame: the stream
  // is then open and signed in.
  Error StreamEvents(const Context& ctx, const StreamHandler& handler, const std::function<void()>& on_open);

  const Url& BaseUrl() const { return base_; }

 private:
  struct Answer {
    std::string body;
    int status = 0;
    std::string etag;  // empty when the server sent none
  };
  // if_none_match, when not empty, is sent as If-None-Match.
  Result<Answer> DoRequest(const Context& ctx, std::string_view method, std::string_view path, bool auth,
                           std::string_view body, std::string_view if_none_match = {});
  Result<Answer> ExecuteRequest(const Context& ctx, std::string_view method, std::string_view path, bool auth,
                                std::string_view body, std::string_view if_none_match = {});
  Error RefreshTokensInternal(const Context& ctx, const std::string& seen_access_token);
  // The answer of a call whose only accepted statuses are in ok_statuses.
  Result<Answer> Call(const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                      std::initializer_list<int> ok_statuses, std::string_view status_error, bool with_body,
                      std::string_view if_none_match = {});

  const Url base_;
  const std::shared_ptr<HttpClient> http_;

  mutable std::shared_mutex mu_;  // guards the fields below; never held across I/O
  std::string access_token_;
  std::string refresh_token_;
  std::string temp_token_2fa_;
  std::optional<types::UserDTO> user_;
  int64_t last_seq_ = 0;   // sent as resume_seq; nothing changes it
  MonitorList kept_list_;  // the last monitor list decoded, or null
  std::string kept_tag_;   // the server's tag for kept_list_; empty: none usable

  std::mutex refresh_mu_;  // held for a whole refresh; taken before mu_
};

// Makes a Client for base_url ("" means kDefaultBaseUrl; one trailing "/"
// is dropped). Without an HTTP client, one is made whose requests are each
// limited to timeout (10 s when zero or negative); a given one is shared
// as it is. Fails with "invalid base URL: %w".
Result<std::unique_ptr<Client>> NewClient(std::string_view base_url, std::shared_ptr<HttpClient> http,
                                          std::chrono::nanoseconds timeout);

}  // namespace ostrel::sdk
