// Statements on users, user_totp and recovery_codes.
#include "server/internal/store/gen/queries.h"
#include "server/internal/store/gen/scan.h"

namespace ostrel::store::gen {
using namespace internal;

namespace {

// count(*) is a bigint in PostgreSQL, and the cast makes it the int4 that the int32_t result
// reads. An aggregate without GROUP BY gives one row even when nothing matches, so having no
// active admin comes back as 0 and not as ErrNoRows.
constexpr std::string_view kCountActiveAdmins =
    "-- name: CountActiveAdmins :one\n"
    "SELECT count(*)::integer FROM users WHERE role = 'admin' AND disabled_at IS NULL AND deleted_at IS NULL";

// RETURNING sends back the stored row, so the caller also gets the columns that are not inserted
// here, such as id, username_ci and created_at, without a second query.
constexpr std::string_view kCreateUser = kSql<
    "-- name: CreateUser :one\n"
    "INSERT INTO users (username, display_name, role, password_hash, must_change_password, disabled_at,"
    " totp_required, prefs) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING ",
    kColumnList<kUserRow>>;

constexpr std::string_view kGetUserByID = kSql<
    "-- name: GetUserByID :one\n"
    "SELECT ",
    kColumnList<kUserRow>, " FROM users WHERE id = $1 AND deleted_at IS NULL">;

// Only the argument is lowercased, so "Alice" finds the row whose username_ci is "alice". The
// column is compared as stored and must therefore hold the lowercase form.
constexpr std::string_view kGetUserByUsernameCI = kSql<
    "-- name: GetUserByUsernameCI :one\n"
    "SELECT ",
    kColumnList<kUserRow>, " FROM users WHERE username_ci = lower($1::text) AND deleted_at IS NULL">;

// PostgreSQL promises no row order without ORDER BY; sorting by id keeps the list stable between
// calls.
constexpr std::string_view kListUsers = kSql<
    "-- name: ListUsers :many\n"
    "SELECT ",
    kColumnList<kUserRow>, " FROM users WHERE deleted_at IS NULL ORDER BY id">;

// Overwrites all four settings at once, so a caller changing one must pass the current values of
// the others. An unknown or deleted id matches no row, and One reports that as ErrNoRows.
constexpr std::string_view kUpdateUser = kSql<
    "-- name: UpdateUser :one\n"
    "UPDATE users SET display_name = $2, role = $3, disabled_at = $4, totp_required = $5, updated_at = now()"
    " WHERE id = $1 AND deleted_at IS NULL RETURNING ",
    kColumnList<kUserRow>>;

constexpr std::string_view kUpdateUserPassword = kSql<
    "-- name: UpdateUserPassword :one\n"
    "UPDATE users SET password_hash = $2, must_change_password = $3, updated_at = now()"
    " WHERE id = $1 AND deleted_at IS NULL RETURNING ",
    kColumnList<kUserRow>>;

// Keeps the row and only marks it, which hides it from the user statements here that test
// deleted_at IS NULL. The WHERE clause looks at the id alone, so a repeated call sets a later
// deleted_at.
constexpr std::string_view kSoftDeleteUser =
    "-- name: SoftDeleteUser :exec\n"
    "UPDATE users SET deleted_at = now(), updated_at = now() WHERE id = $1";

constexpr std::string_view kDeleteUserTotp =
    "-- name: DeleteUserTotp :exec\n"
    "DELETE FROM user_totp WHERE user_id = $1";

constexpr std::string_view kDeleteUserRecoveryCodes =
    "-- name: DeleteUserRecoveryCodes :exec\n"
    "DELETE FROM recovery_codes WHERE user_id = $1";

constexpr std::string_view kGetUserTotp = kSql<
    "-- name: GetUserTotp :one\n"
    "SELECT ",
    kColumnList<kUserTotpRow>, " FROM user_totp WHERE user_id = $1">;

// Compares and stores in a single statement, so last_step can only grow. With 100 stored, a call
// with 101 updates the row and returns it, while 100 or 99 matches nothing and yields ErrNoRows.
// Of two concurrent calls with the same step, at most one can succeed.
constexpr std::string_view kUpdateUserTotpLastStep = kSql<
    "-- name: UpdateUserTotpLastStep :one\n"
    "UPDATE user_totp SET last_step = $2 WHERE user_id = $1 AND last_step < $2 RETURNING ",
    kColumnList<kUserTotpRow>>;

}  // namespace

Result<int32_t> Queries::CountActiveAdmins(const Context& ctx) { return One<int32_t>(*db_, ctx, kCountActiveAdmins); }

// The arguments bind by position, $1 to $8, so this chain must keep the order of the column list
// in kCreateUser.
Result<User> Queries::CreateUser(const Context& ctx, const CreateUserParams& p) {
  return One<User>(*db_, ctx, kCreateUser,
                   pg::Args()
                       .Text(p.username)
                       .Text(p.display_name)
                       .Text(p.role)
                       .Text(p.password_hash)
                       .Bool(p.must_change_password)
                       .OptTime(p.disabled_at)
                       .Bool(p.totp_required)
                       .Json(p.prefs));
}

Result<User> Queries::GetUserByID(const Context& ctx, int64_t id) {
  return One<User>(*db_, ctx, kGetUserByID, pg::Args().Int64(id));
}

Result<User> Queries::GetUserByUsernameCI(const Context& ctx, std::string_view username) {
  return One<User>(*db_, ctx, kGetUserByUsernameCI, pg::Args().Text(username));
}

Result<std::vector<User>> Queries::ListUsers(const Context& ctx) { return Many<User>(*db_, ctx, kListUsers); }

Result<User> Queries::UpdateUser(const Context& ctx, const UpdateUserParams& p) {
  return One<User>(
      *db_, ctx, kUpdateUser,
      pg::Args().Int64(p.id).Text(p.display_name).Text(p.role).OptTime(p.disabled_at).Bool(p.totp_required));
}

Result<User> Queries::UpdateUserPassword(const Context& ctx, const UpdateUserPasswordParams& p) {
  return One<User>(*db_, ctx, kUpdateUserPassword,
                   pg::Args().Int64(p.id).Text(p.password_hash).Bool(p.must_change_password));
}

// Exec passes on only the error, so an id that matches no row also counts as success. The two
// delete methods below behave the same way.
Error Queries::SoftDeleteUser(const Context& ctx, int64_t id) {
  return Exec(*db_, ctx, kSoftDeleteUser, pg::Args().Int64(id));
}

Error Queries::DeleteUserTotp(const Context& ctx, int64_t user_id) {
  return Exec(*db_, ctx, kDeleteUserTotp, pg::Args().Int64(user_id));
}

Error Queries::DeleteUserRecoveryCodes(const Context& ctx, int64_t user_id) {
  return Exec(*db_, ctx, kDeleteUserRecoveryCodes, pg::Args().Int64(user_id));
}

Result<UserTotp> Queries::GetUserTotp(const Context& ctx, int64_t user_id) {
  return One<UserTotp>(*db_, ctx, kGetUserTotp, pg::Args().Int64(user_id));
}

// ErrNoRows has two causes here: the user has no user_totp row, or the stored last_step is already
// at or past p.last_step. The result alone does not tell them apart.
Result<UserTotp> Queries::UpdateUserTotpLastStep(const Context& ctx, const UpdateUserTotpLastStepParams& p) {
  return One<UserTotp>(*db_, ctx, kUpdateUserTotpLastStep, pg::Args().Int64(p.user_id).Int64(p.last_step));
}

}  // namespace ostrel::store::gen
