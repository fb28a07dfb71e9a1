/*
 * Fetches the container list from the configured Engine API address and judges one container by
 * its state. Check validates the configuration and the address, streams the response into a
 * size-limited buffer, decodes it and lets FindContainer pick the entry. A target counts as down
 * when the endpoint cannot be reached, answers with another status than 200, or lacks a running
 * container of that name. Bad configuration, policy refusals and unreadable lists are reported as
 * not attempted instead.
 */
#include "server/internal/checkers/docker.h"

#include <fmt/format.h>

#include <optional>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/config.h"
#include "server/internal/checkers/probe.h"
#include "server/internal/netx/bounded_reader.h"
#include "server/internal/netx/errors.h"
#include "server/internal/netx/http_client.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::checkers {

namespace {

using netx::SanitizeDiagnostic;

// Whether a request to url can be built at all: an http or https address
// with a host and nothing the request line cannot carry.
Error CheckBaseUrl(std::string_view url) {
  // Only the scheme is matched in lower case. The copy has the same length as url, so offsets
  // found in it hold for url too.
  const std::string lower = ToLower(url);
  size_t rest = 0;
  if (lower.starts_with("http://")) {
    rest = 7;
  } else if (lower.starts_with("https://")) {
    rest = 8;
  } else {
    return Error::New(fmt::format("parse {}: unsupported protocol scheme", Quote(url)));
  }
  if (rest >= url.size() || url[rest] == '/') return Error::New(fmt::format("parse {}: no host in URL", Quote(url)));
  for (const char c : url) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // reject them as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return Error::New(fmt::format("parse {}: invalid character in URL", Quote(url)));
  }
  return {};
}

// The first container with a name equal to want (without its leading "/"),
// or with an id that is or starts with want. Containers without a name
// never match.
const DockerContainer* FindContainer(const std::vector<DockerContainer>& list, std::string_view want) {
  // List order decides: an earlier container whose id starts with want beats a later one with that
  // exact name. An empty want would match the first named container, so Check refuses it
  // beforehand. The result points into list and is valid only as long as list is.
  for (const DockerContainer& c : list) {
    for (std::string_view name : c.names) {
      // Shortens the local view only. want is not shortened, so "web" finds "/web" but "/web"
      // finds nothing.
      if (name.starts_with('/')) name.remove_prefix(1);
      if (name == want || c.id.starts_with(want)) return &c;
    }
  }
  return nullptr;
}

}  // namespace

Error FromJson(const json::Value& v, DockerConfig& out) {
  json::ObjectReader r(v, "DockerConfig");
  r.Field("proxy_url", out.proxy_url).Field("container_name", out.container_name);
  return r.Finish();
}

Error FromJson(const json::Value& v, DockerContainer& out) {
  json::ObjectReader r(v, "DockerContainer");
  r.Field("Id", out.id).Field("Names", out.names).Field("State", out.state).Field("Status", out.status);
  return r.Finish();
}

DockerChecker::DockerChecker(std::shared_ptr<const netx::Policy> policy)
    : policy_(Required(std::move(policy), "outbound policy")) {}

Result DockerChecker::Check(const Context& ctx, const Target& target) const {
  Stopwatch sw;
  DockerConfig cfg;
  if (Error err = UnmarshalConfig(target.config, cfg))
    return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(fmt::format("invalid Docker config: {}", err.Text())));
  if (cfg.proxy_url.empty() || cfg.container_name.empty())
    return NotAttempted(sw.Elapsed(), "proxy_url and container_name are required");

  std::string url = cfg.proxy_url;
  if (url.ends_with('/')) url.pop_back();
  // all=1 makes the engine list stopped containers too. Without it an exited container would be
  // reported as not found instead of with its state.
  url += "/containers/json?all=1";
  // The base address is tested as configured, before a client is made, so a bad one never counts
  // as a failed connection.
  if (Error err = CheckBaseUrl(cfg.proxy_url)) return NotAttempted(sw.Elapsed(), SanitizeDiagnostic(err.Text()));

  auto client = netx::NewHTTPClient({.policy = policy_, .timeout = TimeoutOr(target, std::chrono::seconds(5))});
  HttpRequest req;
  req.url = url;
  netx::BoundedBuffer body(kMaxListBytes);
  // Time of the first body chunk, so that the reported duration leaves out the transfer of a long
  // list. Without a body the full time is used.
  std::optional<std::chrono::nanoseconds> at_headers;
  req.on_body = [&](std::string_view chunk) -> Error {
    if (!at_headers) at_headers = sw.Elapsed();
    // The error ends up in res.error and is reported further down as a list that could not be
    // read.
    if (!body.Append(chunk)) return netx::ErrBodyTooLarge();
    return {};
  };
  const HttpResult res = client->Do(ctx, std::move(req));
  const auto duration = at_headers.value_or(sw.Elapsed());

  // Only a missing response or a transport error counts as a failed connection. An oversized body
  // comes with a status and another kind of error, so it passes on.
  if (res.response.status == 0 || res.error.Is(ErrHttpTransport())) {
    std::string diag = SanitizeDiagnostic(fmt::format("docker proxy connection failed: {}", res.error.Text()));
    if (RefusedByPolicy(res.error)) return NotAttempted(duration, std::move(diag));
    return Verdict(target, false, duration, std::move(diag));
  }
  // Judged before the body's error, so a 500 with an oversized body is still reported by its
  // status.
  if (res.response.status != 200)
    return Verdict(target, false, duration, fmt::format("docker proxy returned status {}", res.response.status));

  std::vector<DockerContainer> list;
  Error err = res.error;
  // Decoding is skipped when reading failed, because the buffer then holds only part of the list
  // and a parse error would hide the real cause.
  if (!err) err = json::Decode(body.Data(), list);
  if (err)
    return NotAttempted(duration, SanitizeDiagnostic(fmt::format("failed parsing container list: {}", err.Text())));

  const DockerContainer* c = FindContainer(list, cfg.container_name);
  if (c == nullptr)
    return Verdict(target, false, duration, fmt::format("container {} not found", Quote(cfg.container_name)));
  // Compared without regard to case, while the details keep the engine's own spelling, such as
  // "Exited".
  const bool running = ToLower(c->state) == "running";
  json::Value details = json::Value::object();
  details["container_state"] = c->state;
  std::string diag;
  // The state is the engine's text: cleaned like any peer-supplied text.
  if (!running) diag = SanitizeDiagnostic(fmt::format("container is in state {} (expected running)", Quote(c->state)));
  return Verdict(target, running, duration, std::move(diag), std::move(details));
}

std::shared_ptr<Checker> MakeDockerChecker(const CheckerDeps& deps) {
  return std::make_shared<DockerChecker>(deps.policy);
}

}  // namespace ostrel::checkers
