#include <chrono>

#include "server/internal/api/json_body.h"
#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

httpd::Handler ReadyzHandler(Pinger probe) {
  return [probe = std::move(probe)](httpd::Request& req) {
    // A failed probe is only reported, never logged: load balancers poll this.
    if (!probe || probe(req.ctx.WithTimeout(std::chrono::seconds(3)))) {
      return EncodeJSON(503, json::Value{{"status", "unavailable"}});
    }
    return EncodeJSON(200, json::Value{{"status", "ready"}});
  };
}

}  // namespace ostrel::api
