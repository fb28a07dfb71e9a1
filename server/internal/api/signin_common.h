// Steps shared by the native-client sign-in handlers.
#pragma once

#include <string_view>

#include "server/internal/auth/service.h"
#include "server/internal/httpd/message.h"
#include "server/internal/store/gen/models.h"

namespace ostrel::api::signin {

// The answer to a failed password sign-in (err from AuthenticatePassword).
// One turned away before hashing (ErrHashingBusy) gets 503 with
// "Retry-After". One a throttle refused unchecked (ErrTooManyRequests) is
// not recorded, and gets the 401 answer held back for the longest account
// delay. Any other is recorded as action (with detail as its sentence) and
// gets the same 401 answer at once.
httpd::Response PasswordRefused(auth::Service& service, httpd::Request& req, const Error& err,
                                std::string_view username, std::string_view action, std::string_view detail);

// Issues user a bearer token pair for the requesting client, records action
// (with detail as its sentence) in the audit chain, and answers 200 with the
// pair; 500 when the pair cannot be issued.
httpd::Response IssueTokenPairAnswer(auth::Service& service, httpd::Request& req, const store::gen::User& user,
                                     std::string_view action, std::string_view detail);

}  // namespace ostrel::api::signin
