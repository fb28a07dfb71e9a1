// The small text types of the wire records.
//
// They are plain strings with named values rather than enums: a value this
// build does not know (sent by a newer peer) must pass through unchanged.
#pragma once

#include <string>

namespace ostrel::types {

using UserRole = std::string;
inline constexpr char kRoleAdmin[] = "admin";
inline constexpr char kRoleUser[] = "user";

using HealthState = std::string;
inline constexpr char kHealthUnknown[] = "unknown";
inline constexpr char kHealthUp[] = "up";
inline constexpr char kHealthPending[] = "pending";
inline constexpr char kHealthDown[] = "down";

using Permission = std::string;
inline constexpr char kPermMonitorRead[] = "monitor:read";
inline constexpr char kPermMonitorWrite[] = "monitor:write";
inline constexpr char kPermIncidentRead[] = "incident:read";
inline constexpr char kPermIncidentAck[] = "incident:ack";
inline constexpr char kPermMaintenanceRead[] = "maintenance:read";
inline constexpr char kPermStatusPageRead[] = "statuspage:read";
inline constexpr char kPermSelfManage[] = "self:manage";
inline constexpr char kPermUserManage[] = "user:manage";
inline constexpr char kPermAuditRead[] = "audit:read";

// How a route is authenticated.
using AuthClass = std::string;
inline constexpr char kAuthPublic[] = "A";      // anyone
inline constexpr char kAuthCredential[] = "C";  // the request presents credentials itself
inline constexpr char kAuthPermission[] = "P";  // a signed-in caller holding a permission
inline constexpr char kAuthMachine[] = "M";     // a machine endpoint

}  // namespace ostrel::types
