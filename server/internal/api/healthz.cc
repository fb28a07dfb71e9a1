/*
 * Answers 200 with a fixed status body, consulting neither request nor server state.
 */
#include "server/internal/api/json_body.h"
#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

httpd::Handler HealthzHandler() {
  return [](httpd::Request&) { return EncodeJSON(200, json::Value{{"status", "ok"}}); };
}

}  // namespace ostrel::api
