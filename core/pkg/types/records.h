// The records that travel between server and client as JSON.
//
// Each record is a plain value with ToJson/FromJson for the runtime's JSON
// writer and binder (json::Encode, json::Decode), both derived from the
// record's one table of keys in records.cc (json::Record). Keys are lower_snake_case;
// fields marked "omitted when empty" leave their key out for false, 0, "" or
// an empty list/map; a std::optional field is left out only when absent, so a
// present false or 0 is still sent. Times are written as RFC 3339 with
// fractional seconds when not whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/time.h"
#include "core/pkg/types/names.h"

namespace ostrel::types {

// A user account as the API shows it.
struct UserDTO {
  int64_t id = 0;
  std::string username;
  std::string display_name;
  UserRole role;
  bool must_change_password = false;
  std::optional<Time> disabled_at;
  bool totp_required = false;
  Time created_at;
  Time updated_at;
};

// A monitor as the API shows it.
struct MonitorDTO {
  int64_t id = 0;
  std::string name;
  std::string type;
  // The monitor type's settings as JSON text; it travels as one JSON string.
  std::string config;
  std::optional<int64_t> parent_id;
  bool enabled = false;
  int64_t interval_s = 0;
  int64_t timeout_s = 0;
  int64_t retries = 0;
  bool upside_down = false;
  Time created_at;
  Time updated_at;
  // The server's stored state: the last recorded health and when the
  // monitor was last checked. Both absent for a monitor never checked.
  std::optional<HealthState> health;
  std::optional<Time> last_check_at;
};

// One stored sign-in session of a user (sent only by the server).
struct SessionDTO {
  std::string id;
  int64_t user_id = 0;
  Time created_at;
  std::optional<Time> last_seen_at;
  Time expires_at;
  std::string user_agent;
  std::string ip;
};

// The outcome of one manual check.
struct CheckResultDTO {
  int64_t monitor_id = 0;
  bool success = false;
  bool raw_success = false;
  int64_t duration_ms = 0;
  HealthState health;
  std::string diagnostic;  // omitted when empty
  json::Value details;     // a JSON object; omitted when null or empty
  Time checked_at;
};

struct LoginRequest {
  std::string username;
  std::string password;
};

// The answer to a sign-in; every key is omitted when empty.
struct LoginResponse {
  std::optional<UserDTO> user;
  bool requires_2fa = false;
  std::string temp_token;
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

struct TwoFactorRequest {
  std::string temp_token;
  std::string code;
};

struct TokenRefreshRequest {
  std::string refresh_token;
};

struct TokenRefreshResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

struct CreateUserRequest {
  std::string username;
  std::string display_name;
  std::string password;
  UserRole role;
  bool must_change_password = false;
};

// A partial change of an account: an absent field leaves that property as it is.
struct UpdateUserRequest {
  std::optional<std::string> display_name;
  std::optional<UserRole> role;
  std::optional<bool> disabled;
  std::optional<bool> totp_required;
};

struct ResetPasswordRequest {
  std::string new_password;
  bool must_change_password = false;
};

// One reading of a router's state.
struct DeviceTelemetryDTO {
  int64_t monitor_id = 0;
  std::string device_type;
  std::string model;
  std::string firmware_version;
  int64_t uptime_seconds = 0;
  double cpu_load_percent = 0;
  int64_t memory_total_bytes = 0;
  int64_t memory_used_bytes = 0;
  int64_t memory_free_bytes = 0;
  std::optional<double> temperature_c;
  std::optional<int64_t> connected_clients;
  Time last_polled_at;
};

struct DeviceActionRequest {
  std::string action;
  std::string reason;  // omitted when empty
};

struct DeviceActionResponse {
  bool success = false;
  std::string action;
  std::string message;
  Time executed_at;
};

// One entry of the public status list.
struct PublicStatus {
  std::string public_id;
  std::string public_label;
  std::string status;
};

void ToJson(json::Writer& w, const UserDTO& v);
void ToJson(json::Writer& w, const MonitorDTO& v);
void ToJson(json::Writer& w, const SessionDTO& v);
void ToJson(json::Writer& w, const CheckResultDTO& v);
void ToJson(json::Writer& w, const LoginRequest& v);
void ToJson(json::Writer& w, const LoginResponse& v);
void ToJson(json::Writer& w, const TwoFactorRequest& v);
void ToJson(json::Writer& w, const TokenRefreshRequest& v);
void ToJson(json::Writer& w, const TokenRefreshResponse& v);
void ToJson(json::Writer& w, const CreateUserRequest& v);
void ToJson(json::Writer& w, const UpdateUserRequest& v);
void ToJson(json::Writer& w, const ResetPasswordRequest& v);
void ToJson(json::Writer& w, const DeviceTelemetryDTO& v);
void ToJson(json::Writer& w, const DeviceActionRequest& v);
void ToJson(json::Writer& w, const DeviceActionResponse& v);
void ToJson(json::Writer& w, const PublicStatus& v);

Error FromJson(const json::Value& j, UserDTO& v);
Error FromJson(const json::Value& j, MonitorDTO& v);
Error FromJson(const json::Value& j, SessionDTO& v);
Error FromJson(const json::Value& j, CheckResultDTO& v);
Error FromJson(const json::Value& j, LoginRequest& v);
Error FromJson(const json::Value& j, LoginResponse& v);
Error FromJson(const json::Value& j, TwoFactorRequest& v);
Error FromJson(const json::Value& j, TokenRefreshRequest& v);
Error FromJson(const json::Value& j, TokenRefreshResponse& v);
Error FromJson(const json::Value& j, CreateUserRequest& v);
Error FromJson(const json::Value& j, UpdateUserRequest& v);
Error FromJson(const json::Value& j, ResetPasswordRequest& v);
Error FromJson(const json::Value& j, DeviceTelemetryDTO& v);
Error FromJson(const json::Value& j, DeviceActionRequest& v);
Error FromJson(const json::Value& j, DeviceActionResponse& v);
Error FromJson(const json::Value& j, PublicStatus& v);

}  // namespace ostrel::types
