#include <fmt/format.h>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/process.h"
#include "core/pkg/runtime/text.h"
#include "server/cmd/ostrel-server/commands.h"
#include "server/internal/config/config.h"

namespace ostrel::servercmd {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);

// The address the server answers on: a wildcard listener is reached over
// IPv4 loopback, any other host as configured (a server bound to ::1 or to
// one interface is not listening on 127.0.0.1).
Result<std::string> ReadinessUrl(const config::Config& cfg) {
  std::string host = cfg.host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || std::string_view("/?#@\\[]").find(c) != std::string_view::npos)
      return Error::New(fmt::format("invalid host {}", Quote(cfg.host)));
  }
  std::string escaped;
  for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);  // IPv6 zone
  return fmt::format("http://{}/readyz", JoinHostPort(escaped, std::to_string(cfg.port)));
}

}  // namespace

Error RunHealthcheck() {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());
  auto url = ReadinessUrl(*cfg);
  if (!url.ok()) return Error::Wrap("creating healthcheck request", url.error());

  InitHttpGlobal();
  Context ctx = Context::Background().WithTimeout(kProbeLimit);
  SignalWatcher interrupt(ctx);
  HttpClientOptions opts;
  opts.timeout = kProbeLimit;
  opts.ignore_proxies = true;
  HttpClient client(opts);
  HttpRequest req;
  req.url = *url;
  req.max_body_bytes = 64 * 1024;
  HttpResult res = client.Do(ctx, req);
  if (!res.ok()) return Error::Wrap("healthcheck request failed", res.error);
  if (res.response.status != 200) return Error::New(fmt::format("healthcheck non-200 status: {}", res.response.status));
  return {};
}

}  // namespace ostrel::servercmd
