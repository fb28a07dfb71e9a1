// The shapes of a device monitor's settings: the "config" JSON of the
// "mikrotik" and "unifi" monitor types, and the secret stored beside it.
// Every key but "host" is left out when empty.
#pragma once

#include <cstdint>
#include <string>

#include "core/pkg/runtime/json.h"

namespace ostrel::types {

struct MikrotikConfig {
  std::string host;
  int64_t port = 0;
  std::string monitoring_mode;
  std::string username;
  bool use_tls = false;
  bool tls_verify_disabled = false;
  std::string snmp_community;
  std::string snmp_version;
  int64_t snmp_port = 0;
};

struct UnifiConfig {
  std::string host;
  int64_t port = 0;
  std::string monitoring_mode;
  std::string site;
  std::string device_mac;
  std::string username;
  bool is_unifi_os = false;
  bool tls_verify_disabled = false;
  std::string snmp_community;
  std::string snmp_version;
  int64_t snmp_port = 0;
};

// The secret part of a device monitor; both keys left out when empty.
struct RouterSecretPayload {
  std::string password;
  std::string api_token;
};

void ToJson(json::Writer& w, const MikrotikConfig& v);
void ToJson(json::Writer& w, const UnifiConfig& v);
void ToJson(json::Writer& w, const RouterSecretPayload& v);

Error FromJson(const json::Value& j, MikrotikConfig& v);
Error FromJson(const json::Value& j, UnifiConfig& v);
Error FromJson(const json::Value& j, RouterSecretPayload& v);

}  // namespace ostrel::types
