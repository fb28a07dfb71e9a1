#include "client/views/monitor_form_dsn.h"

#include <vector>

#include "core/pkg/runtime/text.h"

namespace ostrel::views {

namespace {

// "h", "h:5432", "[::1]:5432", "h,1433" (the SQL Server spelling) as host and
// port text; the port is empty when none is given.
std::pair<std::string, std::string> SplitAddress(std::string_view a) {
  a = TrimSpace(a);
  if (a.starts_with('[')) {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return {std::string(a), ""};
    std::string_view rest = a.substr(close + 1);
    if (rest.starts_with(':') || rest.starts_with(',')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(','));
    return {std::string(a.substr(1, close - 1)), std::string(rest)};
  }
  if (const size_t comma = a.find(','); comma != std::string_view::npos)
    return {std::string(TrimSpace(a.substr(0, comma))), std::string(TrimSpace(a.substr(comma + 1)))};
  const size_t colon = a.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || a.find(':') != colon) return {std::string(a), ""};
  return {std::string(a.substr(0, colon)), std::string(a.substr(colon + 1))};
}

std::optional<DatabaseAddress> Finish(std::string_view type, std::string host, std::string_view port_text) {
  host = std::string(TrimSpace(host));
  // A named instance ("h\SQLEXPRESS") is reached through the host.
  if (const size_t slash = host.find('\\'); slash != std::string::npos) host.resize(slash);
  if (host.empty()) return std::nullopt;
  port_text = TrimSpace(port_text);
  int64_t port = DefaultDatabasePort(type);
  if (!port_text.empty()) {
    auto p = ParseInt64(port_text);
    if (!p.ok()) return std::nullopt;
    port = *p;
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return DatabaseAddress{std::move(host), port};
}

std::optional<DatabaseAddress> FromUrl(std::string_view type, std::string_view dsn, size_t scheme_end) {
  std::string_view rest = dsn.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Of several hosts the first is probed.
  if (!authority.starts_with('[')) authority = authority.substr(0, authority.find(','));
  const auto [host, port] = SplitAddress(authority);
  if (!host.empty()) return Finish(type, host, port);
  // "postgres:///db?host=h&port=5432"
  std::string query_host, query_port;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key = ToLower(pair.substr(0, eq));
      if (key == "host") query_host = std::string(pair.substr(eq + 1));
      if (key == "port") query_port = std::string(pair.substr(eq + 1));
    }
  }
  return Finish(type, query_host, query_port);
}

// "host=h port=5432 dbname=x" and "Server=tcp:h,1433;Database=x".
std::optional<DatabaseAddress> FromKeywords(std::string_view type, std::string_view dsn) {
  const bool semicolons = dsn.find(';') != std::string_view::npos;
  std::string host, port;
  std::string_view rest = dsn;
  while (!rest.empty()) {
    size_t end = semicolons ? rest.find(';') : rest.find_first_of(" \t");
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = ToLower(TrimSpace(pair.substr(0, eq)));
    std::string_view value = TrimSpace(pair.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "host" || key == "hostaddr" || key == "server" || key == "data source" || key == "address" ||
        key == "addr" || key == "network address") {
      if (ToLower(value).starts_with("tcp:")) value.remove_prefix(4);
      // libpq takes a list of hosts; the first is probed.
      if (!semicolons) value = value.substr(0, value.find(','));
      auto [h, p] = SplitAddress(value);
      if (host.empty()) host = std::move(h);
      if (!p.empty()) port = std::move(p);
    } else if (key == "port") {
      port = std::string(value.substr(0, value.find(',')));
    }
  }
  return Finish(type, host, port);
}

}  // namespace

int64_t DefaultDatabasePort(std::string_view type) {
  if (type == "postgres") return 5432;
  if (type == "mysql") return 3306;
  if (type == "redis") return 6379;
  if (type == "mongodb") return 27017;
  if (type == "mssql") return 1433;
  return 0;
}

std::optional<DatabaseAddress> ParseDatabaseAddress(std::string_view type, std::string_view dsn) {
  dsn = TrimSpace(dsn);
  if (dsn.empty()) return std::nullopt;
  if (const size_t scheme = dsn.find("://"); scheme != std::string_view::npos) return FromUrl(type, dsn, scheme);
  // "user:pass@tcp(h:3306)/db"
  if (const size_t tcp = dsn.find("tcp("); tcp != std::string_view::npos) {
    const size_t close = dsn.find(')', tcp);
    if (close == std::string_view::npos) return std::nullopt;
    const auto [host, port] = SplitAddress(dsn.substr(tcp + 4, close - tcp - 4));
    return Finish(type, host, port);
  }
  if (dsn.find('=') != std::string_view::npos) return FromKeywords(type, dsn);
  std::string_view bare = dsn;
  if (const size_t at = bare.rfind('@'); at != std::string_view::npos) bare.remove_prefix(at + 1);
  bare = bare.substr(0, bare.find_first_of("/?"));
  const auto [host, port] = SplitAddress(bare);
  return Finish(type, host, port);
}

}  // namespace ostrel::views
