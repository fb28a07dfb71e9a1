#include "core/pkg/runtime/json.h"
#include "server/internal/api/etag.h"
#include "server/internal/api/handlers.h"
#include "server/internal/api/json_body.h"
#include "server/internal/api/monitors_list_cache.h"

namespace ostrel::api {

namespace {

// Whether s can go into a JSON string as it is (health is a plain word).
bool IsPlain(std::string_view s) {
  for (unsigned char c : s)
    if (!(c >= 'a' && c <= 'z') && c != '_' && c != '-') return false;
  return true;
}

// The keys that change with every check, spliced into a cached object
// before its closing brace, as ",\"health\":...": written directly, as this
// runs for every monitor each time a check was recorded since the last list.
void AppendStoredState(std::string& out, const store::gen::MonitorVersion& v) {
  if (!v.health.empty()) {
    out += ",\"health\":";
    if (IsPlain(v.health)) {
      out += '"';
      out += v.health;
      out += '"';
    } else if (auto text = json::Encode(v.health); text.ok()) {
      out += *text;
    }
  }
  if (v.last_check_at) {
    out += ",\"last_check_at\":\"";
    out += v.last_check_at->Rfc3339Nano();  // digits and separators only
    out += '"';
  }
}

// ,"health":"pending","last_check_at":"2006-01-02T15:04:05.999999Z"
constexpr size_t kStoredStateSize = 64;

// The answer for versions, joined from the cached parts and tagged.
Result<std::shared_ptr<const monitors::ListAnswer>> BuildListAnswer(
    const Context& ctx, store::gen::Queries& queries, monitors::ListCache& cache,
    const std::vector<store::gen::MonitorVersion>& versions, const store::gen::MonitorVersionsDigest& versions_digest) {
  auto parts = cache.Load(ctx, queries, versions);
  if (!parts.ok()) return parts.error();
  // Parts are a subset of versions, both in id order.
  size_t at = 0;
  auto answer = std::make_shared<monitors::ListAnswer>();
  answer->body = monitors::JoinListAnswer(
      *parts,
      [&](int64_t id, std::string& out) {
        while (at < versions.size() && versions[at].id < id) ++at;
        if (at < versions.size() && versions[at].id == id) AppendStoredState(out, versions[at]);
      },
      kStoredStateSize);
  answer->tag = monitors::ListTag(versions_digest);
  return std::shared_ptr<const monitors::ListAnswer>(std::move(answer));
}

}  // namespace

httpd::Response MonitorsHandler::HandleListMonitors(httpd::Request& req) {
  auto digest = queries.GetMonitorVersionsDigest(req.ctx);
  if (!digest.ok()) return JSONError(500, "failed to query monitors");
  // A client that holds the list as it stands learns so from the digest
  // alone, before any row is read.
  if (auto not_modified = NotModified(req, monitors::ListTag(*digest))) return std::move(*not_modified);
  auto answer = kept_list->Find(*digest);
  if (answer == nullptr) {
    // Kept under the digest read with the rows, which may be newer than
    // *digest: an answer is never kept under a state it does not show.
    auto versions = queries.ListMonitorVersions(req.ctx);
    if (!versions.ok()) return JSONError(500, "failed to query monitors");
    auto built = BuildListAnswer(req.ctx, queries, *list_cache, versions->rows, versions->digest);
    if (!built.ok()) return JSONError(500, "failed to query monitors");
    answer = *built;
    kept_list->Keep(versions->digest, answer);
  }
  httpd::Response r;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.headers.Set("ETag", answer->tag);
  r.body = answer->body;
  return r;
}

}  // namespace ostrel::api
