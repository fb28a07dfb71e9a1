/*
 * Converts the two device settings shapes and their secret to and from JSON through one constant
 * key table per struct. ToJson hands the struct to its table's Write and FromJson hands the parsed
 * value to the same table's Read, so a field without a row in its table is neither sent nor read.
 * Nothing here changes after compilation, so calls need no order.
 */
#include "core/pkg/types/device_config.h"

#include "core/pkg/runtime/json_record.h"

namespace ostrel::types {

// Each record's keys in wire order; both directions below come from these.
constexpr json::Record kMikrotikConfig{
    "MikrotikConfig",
    json::Key("host", &MikrotikConfig::host),
    json::KeyOmitEmpty("port", &MikrotikConfig::port),
    json::KeyOmitEmpty("monitoring_mode", &MikrotikConfig::monitoring_mode),
    json::KeyOmitEmpty("username", &MikrotikConfig::username),
    json::KeyOmitEmpty("use_tls", &MikrotikConfig::use_tls),
    json::KeyOmitEmpty("tls_verify_disabled", &MikrotikConfig::tls_verify_disabled),
    json::KeyOmitEmpty("snmp_community", &MikrotikConfig::snmp_community),
    json::KeyOmitEmpty("snmp_version", &MikrotikConfig::snmp_version),
    json::KeyOmitEmpty("snmp_port", &MikrotikConfig::snmp_port),
};

constexpr json::Record kUnifiConfig{
    "UnifiConfig",
    json::Key("host", &UnifiConfig::host),
    json::KeyOmitEmpty("port", &UnifiConfig::port),
    json::KeyOmitEmpty("monitoring_mode", &UnifiConfig::monitoring_mode),
    json::KeyOmitEmpty("site", &UnifiConfig::site),
    json::KeyOmitEmpty("device_mac", &UnifiConfig::device_mac),
    json::KeyOmitEmpty("username", &UnifiConfig::username),
    json::KeyOmitEmpty("is_unifi_os", &UnifiConfig::is_unifi_os),
    json::KeyOmitEmpty("tls_verify_disabled", &UnifiConfig::tls_verify_disabled),
    json::KeyOmitEmpty("snmp_community", &UnifiConfig::snmp_community),
    json::KeyOmitEmpty("snmp_version", &UnifiConfig::snmp_version),
    json::KeyOmitEmpty("snmp_port", &UnifiConfig::snmp_port),
};

// Neither key is unconditional, so a payload with both texts empty is written as {}.
constexpr json::Record kRouterSecretPayload{
    "RouterSecretPayload",
    json::KeyOmitEmpty("password", &RouterSecretPayload::password),
    json::KeyOmitEmpty("api_token", &RouterSecretPayload::api_token),
};

// --- the wire functions the header declares ----------------------------------

void ToJson(json::Writer& w, const MikrotikConfig& v) { kMikrotikConfig.Write(w, v); }
Error FromJson(const json::Value& j, MikrotikConfig& v) { return kMikrotikConfig.Read(j, v); }

void ToJson(json::Writer& w, const UnifiConfig& v) { kUnifiConfig.Write(w, v); }
Error FromJson(const json::Value& j, UnifiConfig& v) { return kUnifiConfig.Read(j, v); }

void ToJson(json::Writer& w, const RouterSecretPayload& v) { kRouterSecretPayload.Write(w, v); }
Error FromJson(const json::Value& j, RouterSecretPayload& v) { return kRouterSecretPayload.Read(j, v); }

}  // namespace ostrel::types
