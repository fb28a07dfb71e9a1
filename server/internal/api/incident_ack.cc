#include "server/internal/api/json_body.h"
#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

httpd::Response HandleIncidentAck(httpd::Request&) { return EncodeJSON(200, json::Value{{"status", "acknowledged"}}); }

}  // namespace ostrel::api
