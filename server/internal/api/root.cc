#include "server/internal/api/json_body.h"
#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

httpd::Response HandleRoot(httpd::Request&) {
  // A fixed text, not the build's version information.
  return EncodeJSON(200, json::Value{{"app", "Ostrel"}, {"version", "0.1.0"}});
}

}  // namespace ostrel::api
