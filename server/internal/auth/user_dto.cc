/*
 * Copies a stored user field by field into its API form; absent creation or update times become a
 * default Time, and disabled_at is filled only on request.
 */
#include "server/internal/auth/user_dto.h"

namespace ostrel::auth {

types::UserDTO ToUserDTO(const store::gen::User& u, bool with_disabled_at) {
  types::UserDTO d;
  d.id = u.id;
  d.username = u.username;
  d.display_name = u.display_name;
  d.role = u.role;
  d.must_change_password = u.must_change_password;
  if (with_disabled_at) d.disabled_at = u.disabled_at;
  d.totp_required = u.totp_required;
  d.created_at = u.created_at.value_or(Time());
  d.updated_at = u.updated_at.value_or(Time());
  return d;
}

}  // namespace ostrel::auth
