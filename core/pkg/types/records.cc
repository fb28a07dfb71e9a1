/*
 * Turns the wire records into JSON and back, with one constant key table per record serving both
 * directions. ToJson passes the record to its table's Write, and FromJson passes the parsed value
 * to its table's Read and returns that error unchanged. A new field therefore needs a row here as
 * well as a member in the struct, and the row's place sets the key's place in the output. Choosing
 * Key or KeyOmitEmpty decides whether an empty value is still sent. Only the details of a check
 * result need a reader of their own.
 */
#include "core/pkg/types/records.h"

#include "core/pkg/runtime/json_record.h"

namespace ostrel::types {
namespace {

// The details of a check result are an object; anything else is a type error
// rather than a value passed on.
Error ReadDetailsObject(const json::Value& j, json::Value& out) {
  // An array such as [1,2] or a plain text is valid JSON but stops here. The second argument is
  // the Go spelling of a map from strings to values of any type.
  if (!j.is_object()) return json::TypeError(j, "map[string]interface {}");
  // Assigned after the check, so a refused value leaves out as it was.
  out = j;
  // A default Error means success; callers test it as a condition, where true is a failure.
  return {};
}

}  // namespace

// Each record's keys in wire order; both directions below come from these.
constexpr json::Record kUserDTO{
    "UserDTO",
    json::Key("id", &UserDTO::id),
    json::Key("username", &UserDTO::username),
    json::Key("display_name", &UserDTO::display_name),
    json::Key("role", &UserDTO::role),
    json::Key("must_change_password", &UserDTO::must_change_password),
    json::KeyOmitEmpty("disabled_at", &UserDTO::disabled_at),
    json::Key("totp_required", &UserDTO::totp_required),
    json::Key("created_at", &UserDTO::created_at),
    json::Key("updated_at", &UserDTO::updated_at),
};

// config is a std::string, so its settings travel as one quoted and escaped JSON string, and an
// embedded object is refused on reading. The three KeyOmitEmpty rows are std::optional members: a
// parent_id holding 0 is still sent, and one holding nothing loses its key.
constexpr json::Record kMonitorDTO{
    "MonitorDTO",
    json::Key("id", &MonitorDTO::id),
    json::Key("name", &MonitorDTO::name),
    json::Key("type", &MonitorDTO::type),
    json::Key("config", &MonitorDTO::config),
    json::KeyOmitEmpty("parent_id", &MonitorDTO::parent_id),
    json::Key("enabled", &MonitorDTO::enabled),
    json::Key("interval_s", &MonitorDTO::interval_s),
    json::Key("timeout_s", &MonitorDTO::timeout_s),
    json::Key("retries", &MonitorDTO::retries),
    json::Key("upside_down", &MonitorDTO::upside_down),
    json::Key("created_at", &MonitorDTO::created_at),
    json::Key("updated_at", &MonitorDTO::updated_at),
    json::KeyOmitEmpty("health", &MonitorDTO::health),
    json::KeyOmitEmpty("last_check_at", &MonitorDTO::last_check_at),
};

// An unknown user_agent or ip goes out as "" because both use Key, while an absent last_seen_at
// drops its key altogether.
constexpr json::Record kSessionDTO{
    "SessionDTO",
    json::Key("id", &SessionDTO::id),
    json::Key("user_id", &SessionDTO::user_id),
    json::Key("created_at", &SessionDTO::created_at),
    json::KeyOmitEmpty("last_seen_at", &SessionDTO::last_seen_at),
    json::Key("expires_at", &SessionDTO::expires_at),
    json::Key("user_agent", &SessionDTO::user_agent),
    json::Key("ip", &SessionDTO::ip),
};

// details is a json::Value, which could hold any JSON, so its type alone cannot refuse a list or a
// text. The third argument adds that check when reading. When writing, both null and {} leave the
// key out.
constexpr json::Record kCheckResultDTO{
    "CheckResultDTO",
    json::Key("monitor_id", &CheckResultDTO::monitor_id),
    json::Key("success", &CheckResultDTO::success),
    json::Key("raw_success", &CheckResultDTO::raw_success),
    json::Key("duration_ms", &CheckResultDTO::duration_ms),
    json::Key("health", &CheckResultDTO::health),
    json::KeyOmitEmpty("diagnostic", &CheckResultDTO::diagnostic),
    json::KeyOmitEmpty("details", &CheckResultDTO::details, ReadDetailsObject),
    json::Key("checked_at", &CheckResultDTO::checked_at),
};

constexpr json::Record kLoginRequest{
    "LoginRequest",
    json::Key("username", &LoginRequest::username),
    json::Key("password", &LoginRequest::password),
};

// One struct carries two kinds of answer, so each row is conditional. A finished sign-in can be
// just access_token, refresh_token and expires_in; one that still needs a code carries
// requires_2fa and temp_token. Since false is omitted, a missing requires_2fa has to be read as
// false.
constexpr json::Record kLoginResponse{
    "LoginResponse",
    json::KeyOmitEmpty("user", &LoginResponse::user),
    json::KeyOmitEmpty("requires_2fa", &LoginResponse::requires_2fa),
    json::KeyOmitEmpty("temp_token", &LoginResponse::temp_token),
    json::KeyOmitEmpty("access_token", &LoginResponse::access_token),
    json::KeyOmitEmpty("refresh_token", &LoginResponse::refresh_token),
    json::KeyOmitEmpty("expires_in", &LoginResponse::expires_in),
};

// temp_token has the same key as in LoginResponse, so the value from that answer can be sent back
// under the same name.
constexpr json::Record kTwoFactorRequest{
    "TwoFactorRequest",
    json::Key("temp_token", &TwoFactorRequest::temp_token),
    json::Key("code", &TwoFactorRequest::code),
};

constexpr json::Record kTokenRefreshRequest{
    "TokenRefreshRequest",
    json::Key("refresh_token", &TokenRefreshRequest::refresh_token),
};

// Unlike in LoginResponse, these keys are written even when empty, so an expires_in of 0 is
// visible to the reader.
constexpr json::Record kTokenRefreshResponse{
    "TokenRefreshResponse",
    json::Key("access_token", &TokenRefreshResponse::access_token),
    json::Key("refresh_token", &TokenRefreshResponse::refresh_token),
    json::Key("expires_in", &TokenRefreshResponse::expires_in),
};

// Unconditional keys: a must_change_password of false is spelled out instead of being left for the
// reader to assume.
constexpr json::Record kCreateUserRequest{
    "CreateUserRequest",
    json::Key("username", &CreateUserRequest::username),
    json::Key("display_name", &CreateUserRequest::display_name),
    json::Key("password", &CreateUserRequest::password),
    json::Key("role", &CreateUserRequest::role),
    json::Key("must_change_password", &CreateUserRequest::must_change_password),
};

// The members are std::optional, so omission depends on presence and not on the value.
// {"disabled":false} asks for a change to false, "display_name":"" asks for an empty name, and {}
// asks for nothing. With plain members under KeyOmitEmpty, the first two requests could not be
// expressed.
constexpr json::Record kUpdateUserRequest{
    "UpdateUserRequest",
    json::KeyOmitEmpty("display_name", &UpdateUserRequest::display_name),
    json::KeyOmitEmpty("role", &UpdateUserRequest::role),
    json::KeyOmitEmpty("disabled", &UpdateUserRequest::disabled),
    json::KeyOmitEmpty("totp_required", &UpdateUserRequest::totp_required),
};

constexpr json::Record kResetPasswordRequest{
    "ResetPasswordRequest",
    json::Key("new_password", &ResetPasswordRequest::new_password),
    json::Key("must_change_password", &ResetPasswordRequest::must_change_password),
};

// temperature_c and connected_clients are optional, so a reading of 0 is sent as 0 and a missing
// reading has no key. The other numbers are plain members with Key: a cpu_load_percent of 0 looks
// the same whether measured or unset.
constexpr json::Record kDeviceTelemetryDTO{
    "DeviceTelemetryDTO",
    json::Key("monitor_id", &DeviceTelemetryDTO::monitor_id),
    json::Key("device_type", &DeviceTelemetryDTO::device_type),
    json::Key("model", &DeviceTelemetryDTO::model),
    json::Key("firmware_version", &DeviceTelemetryDTO::firmware_version),
    json::Key("uptime_seconds", &DeviceTelemetryDTO::uptime_seconds),
    json::Key("cpu_load_percent", &DeviceTelemetryDTO::cpu_load_percent),
    json::Key("memory_total_bytes", &DeviceTelemetryDTO::memory_total_bytes),
    json::Key("memory_used_bytes", &DeviceTelemetryDTO::memory_used_bytes),
    json::Key("memory_free_bytes", &DeviceTelemetryDTO::memory_free_bytes),
    json::KeyOmitEmpty("temperature_c", &DeviceTelemetryDTO::temperature_c),
    json::KeyOmitEmpty("connected_clients", &DeviceTelemetryDTO::connected_clients),
    json::Key("last_polled_at", &DeviceTelemetryDTO::last_polled_at),
};

constexpr json::Record kDeviceActionRequest{
    "DeviceActionRequest",
    json::Key("action", &DeviceActionRequest::action),
    json::KeyOmitEmpty("reason", &DeviceActionRequest::reason),
};

// success and message use Key, so a failed action still sends "success":false and an empty message
// still sends "".
constexpr json::Record kDeviceActionResponse{
    "DeviceActionResponse",
    json::Key("success", &DeviceActionResponse::success),
    json::Key("action", &DeviceActionResponse::action),
    json::Key("message", &DeviceActionResponse::message),
    json::Key("executed_at", &DeviceActionResponse::executed_at),
};

constexpr json::Record kPublicStatus{
    "PublicStatus",
    json::Key("public_id", &PublicStatus::public_id),
    json::Key("public_label", &PublicStatus::public_label),
    json::Key("status", &PublicStatus::status),
};

// --- the wire functions the header declares ----------------------------------

void ToJson(json::Writer& w, const UserDTO& v) { kUserDTO.Write(w, v); }
Error FromJson(const json::Value& j, UserDTO& v) { return kUserDTO.Read(j, v); }

void ToJson(json::Writer& w, const MonitorDTO& v) { kMonitorDTO.Write(w, v); }
// Key names match without regard to case ("ID" fills id), keys outside the table are ignored, and
// a null parent_id reads as absent; the tests rely on all three.
Error FromJson(const json::Value& j, MonitorDTO& v) { return kMonitorDTO.Read(j, v); }

void ToJson(json::Writer& w, const SessionDTO& v) { kSessionDTO.Write(w, v); }
Error FromJson(const json::Value& j, SessionDTO& v) { return kSessionDTO.Read(j, v); }

void ToJson(json::Writer& w, const CheckResultDTO& v) { kCheckResultDTO.Write(w, v); }
Error FromJson(const json::Value& j, CheckResultDTO& v) { return kCheckResultDTO.Read(j, v); }

void ToJson(json::Writer& w, const LoginRequest& v) { kLoginRequest.Write(w, v); }
Error FromJson(const json::Value& j, LoginRequest& v) { return kLoginRequest.Read(j, v); }

void ToJson(json::Writer& w, const LoginResponse& v) { kLoginResponse.Write(w, v); }
// A present user is nested as a full UserDTO, with that record's own omission rules applied inside
// it.
Error FromJson(const json::Value& j, LoginResponse& v) { return kLoginResponse.Read(j, v); }

void ToJson(json::Writer& w, const TwoFactorRequest& v) { kTwoFactorRequest.Write(w, v); }
Error FromJson(const json::Value& j, TwoFactorRequest& v) { return kTwoFactorRequest.Read(j, v); }

void ToJson(json::Writer& w, const TokenRefreshRequest& v) { kTokenRefreshRequest.Write(w, v); }
Error FromJson(const json::Value& j, TokenRefreshRequest& v) { return kTokenRefreshRequest.Read(j, v); }

void ToJson(json::Writer& w, const TokenRefreshResponse& v) { kTokenRefreshResponse.Write(w, v); }
Error FromJson(const json::Value& j, TokenRefreshResponse& v) { return kTokenRefreshResponse.Read(j, v); }

void ToJson(json::Writer& w, const CreateUserRequest& v) { kCreateUserRequest.Write(w, v); }
Error FromJson(const json::Value& j, CreateUserRequest& v) { return kCreateUserRequest.Read(j, v); }

void ToJson(json::Writer& w, const UpdateUserRequest& v) { kUpdateUserRequest.Write(w, v); }
// An absent key leaves its member without a value in a fresh v, which is how the receiver tells
// "leave alone" from "set to false".
Error FromJson(const json::Value& j, UpdateUserRequest& v) { return kUpdateUserRequest.Read(j, v); }

void ToJson(json::Writer& w, const ResetPasswordRequest& v) { kResetPasswordRequest.Write(w, v); }
Error FromJson(const json::Value& j, ResetPasswordRequest& v) { return kResetPasswordRequest.Read(j, v); }

void ToJson(json::Writer& w, const DeviceTelemetryDTO& v) { kDeviceTelemetryDTO.Write(w, v); }
Error FromJson(const json::Value& j, DeviceTelemetryDTO& v) { return kDeviceTelemetryDTO.Read(j, v); }

void ToJson(json::Writer& w, const DeviceActionRequest& v) { kDeviceActionRequest.Write(w, v); }
Error FromJson(const json::Value& j, DeviceActionRequest& v) { return kDeviceActionRequest.Read(j, v); }

void ToJson(json::Writer& w, const DeviceActionResponse& v) { kDeviceActionResponse.Write(w, v); }
Error FromJson(const json::Value& j, DeviceActionResponse& v) { return kDeviceActionResponse.Read(j, v); }

void ToJson(json::Writer& w, const PublicStatus& v) { kPublicStatus.Write(w, v); }
Error FromJson(const json::Value& j, PublicStatus& v) { return kPublicStatus.Read(j, v); }

}  // namespace ostrel::types
