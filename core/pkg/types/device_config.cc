#include "core/pkg/types/device_config.h"

namespace ostrel::types {

void ToJson(json::Writer& w, const MikrotikConfig& v) {
  w.BeginObject();
  w.Field("host", v.host)
      .FieldOmitEmpty("port", v.port)
      .FieldOmitEmpty("monitoring_mode", v.monitoring_mode)
      .FieldOmitEmpty("username", v.username)
      .FieldOmitEmpty("use_tls", v.use_tls)
      .FieldOmitEmpty("tls_verify_disabled", v.tls_verify_disabled)
      .FieldOmitEmpty("snmp_community", v.snmp_community)
      .FieldOmitEmpty("snmp_version", v.snmp_version)
      .FieldOmitEmpty("snmp_port", v.snmp_port);
  w.EndObject();
}

Error FromJson(const json::Value& j, MikrotikConfig& v) {
  json::ObjectReader r(j, "MikrotikConfig");
  r.Field("host", v.host)
      .Field("port", v.port)
      .Field("monitoring_mode", v.monitoring_mode)
      .Field("username", v.username)
      .Field("use_tls", v.use_tls)
      .Field("tls_verify_disabled", v.tls_verify_disabled)
      .Field("snmp_community", v.snmp_community)
      .Field("snmp_version", v.snmp_version)
      .Field("snmp_port", v.snmp_port);
  return r.Finish();
}

void ToJson(json::Writer& w, const UnifiConfig& v) {
  w.BeginObject();
  w.Field("host", v.host)
      .FieldOmitEmpty("port", v.port)
      .FieldOmitEmpty("monitoring_mode", v.monitoring_mode)
      .FieldOmitEmpty("site", v.site)
      .FieldOmitEmpty("device_mac", v.device_mac)
      .FieldOmitEmpty("username", v.username)
      .FieldOmitEmpty("is_unifi_os", v.is_unifi_os)
      .FieldOmitEmpty("tls_verify_disabled", v.tls_verify_disabled)
      .FieldOmitEmpty("snmp_community", v.snmp_community)
      .FieldOmitEmpty("snmp_version", v.snmp_version)
      .FieldOmitEmpty("snmp_port", v.snmp_port);
  w.EndObject();
}

Error FromJson(const json::Value& j, UnifiConfig& v) {
  json::ObjectReader r(j, "UnifiConfig");
  r.Field("host", v.host)
      .Field("port", v.port)
      .Field("monitoring_mode", v.monitoring_mode)
      .Field("site", v.site)
      .Field("device_mac", v.device_mac)
      .Field("username", v.username)
      .Field("is_unifi_os", v.is_unifi_os)
      .Field("tls_verify_disabled", v.tls_verify_disabled)
      .Field("snmp_community", v.snmp_community)
      .Field("snmp_version", v.snmp_version)
      .Field("snmp_port", v.snmp_port);
  return r.Finish();
}

void ToJson(json::Writer& w, const RouterSecretPayload& v) {
  w.BeginObject();
  w.FieldOmitEmpty("password", v.password).FieldOmitEmpty("api_token", v.api_token);
  w.EndObject();
}

Error FromJson(const json::Value& j, RouterSecretPayload& v) {
  json::ObjectReader r(j, "RouterSecretPayload");
  r.Field("password", v.password).Field("api_token", v.api_token);
  return r.Finish();
}

}  // namespace ostrel::types
