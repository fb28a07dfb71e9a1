// The first-administrator setup token that serve hands the operator.
#pragma once

#include <cstdio>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "server/internal/auth/service.h"

namespace ostrel::servercmd {

// While no active administrator exists, issues a new one-time setup token
// and writes it to out (the operator's console, never the log), with the
// admin command as server_command runs it; the log only says that it was
// issued. Failures are logged as warnings: the server still serves, and the
// admin command can create an administrator instead.
void OfferFirstAdminSetup(const Context& ctx, auth::Service& service, std::string_view server_command, std::FILE* out);

}  // namespace ostrel::servercmd
