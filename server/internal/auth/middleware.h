// The request steps built on the service: who is calling, forged-request
// refusal, and the per-route permission check.
#pragma once

#include <string>

#include "server/internal/auth/service.h"
#include "server/internal/httpd/message.h"

namespace ostrel::auth {

// Attaches the caller's Principal when the "Authorization" header proves one
// or, only when that header is absent, the session cookie does. Refuses a
// request only when the database could not look its credential up: 503, so
// that a good credential never reads as a bad one. service must outlive the
// handler.
httpd::Middleware AuthenticateMiddleware(Service& service);

// Refuses unsafe requests that are neither authenticated by a bearer
// credential nor carry a valid CSRF token for their session (or pre-session
// cookie), and cross-site ones; one with a failed "Authorization" header is
// answered 401.
httpd::Middleware CSRFMiddleware();

// 401 without a principal (a browser GET is sent to the sign-in page
// instead), 403 without the permission.
httpd::Middleware RequirePermission(std::string permission);

}  // namespace ostrel::auth
