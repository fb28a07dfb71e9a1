// The handlers that need no record of their own: probes, the root answer,
// the public status stubs and the incident acknowledgement stub.
#pragma once

#include <functional>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/httpd/message.h"

namespace ostrel::api {

// The readiness probe (the store's Ping); absent without a database.
using Pinger = std::function<Error(const Context&)>;

// GET /healthz: 200 {"status":"ok"}.
httpd::Handler HealthzHandler();
// GET /readyz: 200 {"status":"ready"} when probe answers within 3 s, else
// (or without a probe) 503 {"status":"unavailable"}.
httpd::Handler ReadyzHandler(Pinger probe);
// GET /: 200 {"app":"Ostrel","version":"0.1.0"}.
httpd::Response HandleRoot(httpd::Request& req);
// GET /public/status.json: 200 [].
httpd::Response HandlePublicStatus(httpd::Request& req);
// GET /public/badge/{public_id}.svg: a fixed badge, whatever the id.
httpd::Response HandlePublicBadge(httpd::Request& req);
// POST /api/v1/incidents/{id}/ack: 200 {"status":"acknowledged"}; stores nothing.
httpd::Response HandleIncidentAck(httpd::Request& req);

}  // namespace ostrel::api
