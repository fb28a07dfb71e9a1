// The first-administrator setup token that serve hands the operator.
#pragma once

#include <cstdio>

#include "core/pkg/runtime/context.h"
#include "server/internal/auth/service.h"

namespace ostrel::servercmd {

// While no active administrator exists, issues a new one-time setup token
// and writes it to out (the operator's console, never the log); the log only
// says that it was issued. Failures are logged as warnings: the server still
// serves, and the admin command can create an administrator instead.
void OfferFirstAdminSetup(const Context& ctx, auth::Service& service, std::FILE* out);

}  // namespace ostrel::servercmd
