// The request handler that serve hands to the HTTP server.
//
// Until the API's router takes over, it answers the two probes: GET
// "/healthz" (always 200 {"status":"ok"}) and GET "/readyz" (200
// {"status":"ready"} when the readiness probe answers within 3 s, else 503
// {"status":"unavailable"}, also when there is no probe); every other path is
// 404 "404 page not found".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/api/httpd/message.h"
#include "server/internal/netx/policy.h"
#include "server/internal/secret/box.h"

namespace ostrel::servercmd {

// The readiness probe (the store): Ping fails while the database cannot answer.
class Pinger {
 public:
  virtual ~Pinger() = default;
  virtual Error Ping(const Context& ctx) const = 0;
};

// What the router is built from. Without a database every database-backed
// member is absent (null), never an empty object. The API's parts
// (authentication service, query set, push checker, event hub, scheduler,
// checker registry) join this record as they are written.
struct RouterDeps {
  std::shared_ptr<const Pinger> readiness;
  std::shared_ptr<const secret::Box> box;
  std::shared_ptr<netx::Policy> policy;
  bool secure_cookies = true;
  std::vector<std::string> trusted_proxies;
};

httpd::Handler NewRouter(RouterDeps deps);

}  // namespace ostrel::servercmd
