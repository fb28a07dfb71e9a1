/*
 * Exchanges a refresh token for a new pair in the same family. The token is parsed, looked up,
 * checked against the stored hash and tested for earlier use; only then is a successor issued and
 * the old token marked used. Reuse can show up at two points, the early used_at test and the final
 * conditional update, and both end in ReuseDetected.
 */
#include "core/pkg/runtime/text.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/auth/tokens.h"
#include "server/internal/store/pg/errors.h"

namespace ostrel::api {

namespace {

// Revocation and audit are best effort: their results are dropped, and the client gets the 401
// either way.
httpd::Response ReuseDetected(auth::Service& service, httpd::Request& req, const store::gen::AuthToken& row) {
  (void)service.Queries().RevokeTokenFamily(req.ctx, row.family_id);
  std::string family = row.family_id ? store::pg::UuidToString(*row.family_id) : "";
  (void)service.AppendAuditLog(req.ctx,
                               {.actor_user_id = row.user_id,
                                .actor_label = "system",
                                .action = "auth.token_reuse_revocation",
                                .object_type = "token_family",
                                .object_id = HexLower(family),
                                .outcome = auth::kOutcomeDenied,
                                .address = auth::CleanIPAddress(req.remote_addr),
                                .detail = auth::AuditSentence("Refresh token reuse detected; entire family revoked")});
  return httpd::Response::PlainError(401, "refresh token reuse detected; family revoked");
}

}  // namespace

// Rotates a refresh token: each is good once, and a used one presented
// again revokes its whole family.
httpd::Response AuthHandlers::HandleAPIRefresh(httpd::Request& req) {
  types::TokenRefreshRequest body;
  if (DecodeLenient(req, body)) return httpd::Response::PlainError(400, "malformed request body");
  auto parsed = auth::ParseOpaqueToken(body.refresh_token);
  if (!parsed.ok() || parsed->prefix != auth::kPrefixRefresh) {
    return httpd::Response::PlainError(401, "invalid refresh token");
  }
  auto row = queries.GetAuthTokenByLookupID(req.ctx, parsed->lookup_id);
  if (!row.ok()) return httpd::Response::PlainError(401, "invalid or expired refresh token");
  // The lookup id only finds the row; this comparison with row->id proves that the caller holds
  // the whole token.
  if (!auth::VerifyTokenHash(body.refresh_token, row->id)) return httpd::Response::PlainError(401, "token revoked");
  // Tested before revoked_at, so a spent token that is also revoked still counts as reuse.
  if (row->used_at) return ReuseDetected(auth_service, req, *row);
  if (row->revoked_at) return httpd::Response::PlainError(401, "token revoked");

  // The successor is stored before the token is spent, so a failure leaves
  // the client a token it can still use.
  auto pair = auth_service.IssueTokenPair(req.ctx, row->user_id, row->family_id, row->device_name.value_or(""));
  if (!pair.ok()) return httpd::Response::PlainError(500, "internal error");
  // Settles a race: two requests can both pass the used_at test and both issue a pair, but only
  // one update finds the token unused. The other gets no row and revokes the family, the one both
  // new pairs were issued for.
  auto spent = queries.MarkAuthTokenUsedIfUnused(req.ctx, row->id);
  if (!spent.ok()) {
    // Another request spent it first: the token was replayed.
    if (spent.error().Is(store::pg::ErrNoRows())) return ReuseDetected(auth_service, req, *row);
    return httpd::Response::PlainError(500, "internal error");
  }

  types::TokenRefreshResponse answer;
  answer.access_token = pair->access_token;
  answer.refresh_token = pair->refresh_token;
  answer.expires_in = std::chrono::seconds(auth::kAccessTokenLifetime).count();
  return EncodeJSON(200, answer);
}

}  // namespace ostrel::api
