#include "core/pkg/types/records.h"

namespace ostrel::types {
namespace {

// The details of a check result are an object; anything else is a type error
// rather than a value passed on.
struct DetailsMap {
  json::Value& v;
};

Error FromJson(const json::Value& j, DetailsMap out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return json::TypeError(j, "map[string]interface {}");
  out.v = j;
  return {};
}

}  // namespace

void ToJson(json::Writer& w, const UserDTO& v) {
  w.BeginObject();
  w.Field("id", v.id)
      .Field("username", v.username)
      .Field("display_name", v.display_name)
      .Field("role", v.role)
      .Field("must_change_password", v.must_change_password)
      .FieldOmitEmpty("disabled_at", v.disabled_at)
      .Field("totp_required", v.totp_required)
      .Field("created_at", v.created_at)
      .Field("updated_at", v.updated_at);
  w.EndObject();
}

Error FromJson(const json::Value& j, UserDTO& v) {
  json::ObjectReader r(j, "UserDTO");
  r.Field("id", v.id)
      .Field("username", v.username)
      .Field("display_name", v.display_name)
      .Field("role", v.role)
      .Field("must_change_password", v.must_change_password)
      .Field("disabled_at", v.disabled_at)
      .Field("totp_required", v.totp_required)
      .Field("created_at", v.created_at)
      .Field("updated_at", v.updated_at);
  return r.Finish();
}

void ToJson(json::Writer& w, const MonitorDTO& v) {
  w.BeginObject();
  w.Field("id", v.id)
      .Field("name", v.name)
      .Field("type", v.type)
      .Field("config", v.config)
      .FieldOmitEmpty("parent_id", v.parent_id)
      .Field("enabled", v.enabled)
      .Field("interval_s", v.interval_s)
      .Field("timeout_s", v.timeout_s)
      .Field("retries", v.retries)
      .Field("upside_down", v.upside_down)
      .Field("created_at", v.created_at)
      .Field("updated_at", v.updated_at);
  w.EndObject();
}

Error FromJson(const json::Value& j, MonitorDTO& v) {
  json::ObjectReader r(j, "MonitorDTO");
  r.Field("id", v.id)
      .Field("name", v.name)
      .Field("type", v.type)
      .Field("config", v.config)
      .Field("parent_id", v.parent_id)
      .Field("enabled", v.enabled)
      .Field("interval_s", v.interval_s)
      .Field("timeout_s", v.timeout_s)
      .Field("retries", v.retries)
      .Field("upside_down", v.upside_down)
      .Field("created_at", v.created_at)
      .Field("updated_at", v.updated_at);
  return r.Finish();
}

void ToJson(json::Writer& w, const SessionDTO& v) {
  w.BeginObject();
  w.Field("id", v.id)
      .Field("user_id", v.user_id)
      .Field("created_at", v.created_at)
      .FieldOmitEmpty("last_seen_at", v.last_seen_at)
      .Field("expires_at", v.expires_at)
      .Field("user_agent", v.user_agent)
      .Field("ip", v.ip);
  w.EndObject();
}

Error FromJson(const json::Value& j, SessionDTO& v) {
  json::ObjectReader r(j, "SessionDTO");
  r.Field("id", v.id)
      .Field("user_id", v.user_id)
      .Field("created_at", v.created_at)
      .Field("last_seen_at", v.last_seen_at)
      .Field("expires_at", v.expires_at)
      .Field("user_agent", v.user_agent)
      .Field("ip", v.ip);
  return r.Finish();
}

void ToJson(json::Writer& w, const CheckResultDTO& v) {
  w.BeginObject();
  w.Field("monitor_id", v.monitor_id)
      .Field("success", v.success)
      .Field("raw_success", v.raw_success)
      .Field("duration_ms", v.duration_ms)
      .Field("health", v.health)
      .FieldOmitEmpty("diagnostic", v.diagnostic)
      .FieldOmitEmpty("details", v.details)
      .Field("checked_at", v.checked_at);
  w.EndObject();
}

Error FromJson(const json::Value& j, CheckResultDTO& v) {
  json::ObjectReader r(j, "CheckResultDTO");
  DetailsMap details{v.details};
  r.Field("monitor_id", v.monitor_id)
      .Field("success", v.success)
      .Field("raw_success", v.raw_success)
      .Field("duration_ms", v.duration_ms)
      .Field("health", v.health)
      .Field("diagnostic", v.diagnostic)
      .Field("details", details)
      .Field("checked_at", v.checked_at);
  return r.Finish();
}

void ToJson(json::Writer& w, const LoginRequest& v) {
  w.BeginObject();
  w.Field("username", v.username).Field("password", v.password);
  w.EndObject();
}

Error FromJson(const json::Value& j, LoginRequest& v) {
  json::ObjectReader r(j, "LoginRequest");
  r.Field("username", v.username).Field("password", v.password);
  return r.Finish();
}

void ToJson(json::Writer& w, const LoginResponse& v) {
  w.BeginObject();
  w.FieldOmitEmpty("user", v.user)
      .FieldOmitEmpty("requires_2fa", v.requires_2fa)
      .FieldOmitEmpty("temp_token", v.temp_token)
      .FieldOmitEmpty("access_token", v.access_token)
      .FieldOmitEmpty("refresh_token", v.refresh_token)
      .FieldOmitEmpty("expires_in", v.expires_in);
  w.EndObject();
}

Error FromJson(const json::Value& j, LoginResponse& v) {
  json::ObjectReader r(j, "LoginResponse");
  r.Field("user", v.user)
      .Field("requires_2fa", v.requires_2fa)
      .Field("temp_token", v.temp_token)
      .Field("access_token", v.access_token)
      .Field("refresh_token", v.refresh_token)
      .Field("expires_in", v.expires_in);
  return r.Finish();
}

void ToJson(json::Writer& w, const TwoFactorRequest& v) {
  w.BeginObject();
  w.Field("temp_token", v.temp_token).Field("code", v.code);
  w.EndObject();
}

Error FromJson(const json::Value& j, TwoFactorRequest& v) {
  json::ObjectReader r(j, "TwoFactorRequest");
  r.Field("temp_token", v.temp_token).Field("code", v.code);
  return r.Finish();
}

void ToJson(json::Writer& w, const TokenRefreshRequest& v) {
  w.BeginObject();
  w.Field("refresh_token", v.refresh_token);
  w.EndObject();
}

Error FromJson(const json::Value& j, TokenRefreshRequest& v) {
  json::ObjectReader r(j, "TokenRefreshRequest");
  r.Field("refresh_token", v.refresh_token);
  return r.Finish();
}

void ToJson(json::Writer& w, const TokenRefreshResponse& v) {
  w.BeginObject();
  w.Field("access_token", v.access_token).Field("refresh_token", v.refresh_token).Field("expires_in", v.expires_in);
  w.EndObject();
}

Error FromJson(const json::Value& j, TokenRefreshResponse& v) {
  json::ObjectReader r(j, "TokenRefreshResponse");
  r.Field("access_token", v.access_token).Field("refresh_token", v.refresh_token).Field("expires_in", v.expires_in);
  return r.Finish();
}

void ToJson(json::Writer& w, const CreateUserRequest& v) {
  w.BeginObject();
  w.Field("username", v.username)
      .Field("display_name", v.display_name)
      .Field("password", v.password)
      .Field("role", v.role)
      .Field("must_change_password", v.must_change_password);
  w.EndObject();
}

Error FromJson(const json::Value& j, CreateUserRequest& v) {
  json::ObjectReader r(j, "CreateUserRequest");
  r.Field("username", v.username)
      .Field("display_name", v.display_name)
      .Field("password", v.password)
      .Field("role", v.role)
      .Field("must_change_password", v.must_change_password);
  return r.Finish();
}

void ToJson(json::Writer& w, const UpdateUserRequest& v) {
  w.BeginObject();
  w.FieldOmitEmpty("display_name", v.display_name)
      .FieldOmitEmpty("role", v.role)
      .FieldOmitEmpty("disabled", v.disabled)
      .FieldOmitEmpty("totp_required", v.totp_required);
  w.EndObject();
}

Error FromJson(const json::Value& j, UpdateUserRequest& v) {
  json::ObjectReader r(j, "UpdateUserRequest");
  r.Field("display_name", v.display_name)
      .Field("role", v.role)
      .Field("disabled", v.disabled)
      .Field("totp_required", v.totp_required);
  return r.Finish();
}

void ToJson(json::Writer& w, const ResetPasswordRequest& v) {
  w.BeginObject();
  w.Field("new_password", v.new_password).Field("must_change_password", v.must_change_password);
  w.EndObject();
}

Error FromJson(const json::Value& j, ResetPasswordRequest& v) {
  json::ObjectReader r(j, "ResetPasswordRequest");
  r.Field("new_password", v.new_password).Field("must_change_password", v.must_change_password);
  return r.Finish();
}

void ToJson(json::Writer& w, const DeviceTelemetryDTO& v) {
  w.BeginObject();
  w.Field("monitor_id", v.monitor_id)
      .Field("device_type", v.device_type)
      .Field("model", v.model)
      .Field("firmware_version", v.firmware_version)
      .Field("uptime_seconds", v.uptime_seconds)
      .Field("cpu_load_percent", v.cpu_load_percent)
      .Field("memory_total_bytes", v.memory_total_bytes)
      .Field("memory_used_bytes", v.memory_used_bytes)
      .Field("memory_free_bytes", v.memory_free_bytes)
      .FieldOmitEmpty("temperature_c", v.temperature_c)
      .FieldOmitEmpty("connected_clients", v.connected_clients)
      .Field("last_polled_at", v.last_polled_at);
  w.EndObject();
}

Error FromJson(const json::Value& j, DeviceTelemetryDTO& v) {
  json::ObjectReader r(j, "DeviceTelemetryDTO");
  r.Field("monitor_id", v.monitor_id)
      .Field("device_type", v.device_type)
      .Field("model", v.model)
      .Field("firmware_version", v.firmware_version)
      .Field("uptime_seconds", v.uptime_seconds)
      .Field("cpu_load_percent", v.cpu_load_percent)
      .Field("memory_total_bytes", v.memory_total_bytes)
      .Field("memory_used_bytes", v.memory_used_bytes)
      .Field("memory_free_bytes", v.memory_free_bytes)
      .Field("temperature_c", v.temperature_c)
      .Field("connected_clients", v.connected_clients)
      .Field("last_polled_at", v.last_polled_at);
  return r.Finish();
}

void ToJson(json::Writer& w, const DeviceActionRequest& v) {
  w.BeginObject();
  w.Field("action", v.action).FieldOmitEmpty("reason", v.reason);
  w.EndObject();
}

Error FromJson(const json::Value& j, DeviceActionRequest& v) {
  json::ObjectReader r(j, "DeviceActionRequest");
  r.Field("action", v.action).Field("reason", v.reason);
  return r.Finish();
}

void ToJson(json::Writer& w, const DeviceActionResponse& v) {
  w.BeginObject();
  w.Field("success", v.success)
      .Field("action", v.action)
      .Field("message", v.message)
      .Field("executed_at", v.executed_at);
  w.EndObject();
}

Error FromJson(const json::Value& j, DeviceActionResponse& v) {
  json::ObjectReader r(j, "DeviceActionResponse");
  r.Field("success", v.success)
      .Field("action", v.action)
      .Field("message", v.message)
      .Field("executed_at", v.executed_at);
  return r.Finish();
}

void ToJson(json::Writer& w, const PublicStatus& v) {
  w.BeginObject();
  w.Field("public_id", v.public_id).Field("public_label", v.public_label).Field("status", v.status);
  w.EndObject();
}

Error FromJson(const json::Value& j, PublicStatus& v) {
  json::ObjectReader r(j, "PublicStatus");
  r.Field("public_id", v.public_id).Field("public_label", v.public_label).Field("status", v.status);
  return r.Finish();
}

}  // namespace ostrel::types
