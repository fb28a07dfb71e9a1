// A stored user as the API shows it.
#pragma once

#include "core/pkg/types/records.h"
#include "server/internal/store/gen/models.h"

namespace ostrel::auth {

// with_disabled_at: the user administration routes show when an account was
// disabled; the sign-in routes never do.
types::UserDTO ToUserDTO(const store::gen::User& u, bool with_disabled_at);

}  // namespace ostrel::auth
