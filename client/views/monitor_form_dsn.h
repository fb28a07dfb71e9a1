// Where a database connection string points, for the form's database types:
// the server's probe connects to a host and port, not to the string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::views {

struct DatabaseAddress {
  std::string host;
  int64_t port = 0;
  bool operator==(const DatabaseAddress&) const = default;
};

// The engine's usual port: postgres 5432, mysql 3306, redis 6379, mongodb
// 27017, mssql 1433; 0 for any other type.
int64_t DefaultDatabasePort(std::string_view type);

// The first host a connection string names and its port (the engine's usual
// port when none is given). Understands URLs ("postgres://u:p@h:5432/db",
// several hosts, "[v6]:port"), key=value lists ("host=h port=5432",
// "Server=tcp:h,1433;Database=x"), the "user:pass@tcp(h:3306)/db" form and a
// bare "h:port". nullopt when no host is found or the port is not from 1 to
// 65535.
std::optional<DatabaseAddress> ParseDatabaseAddress(std::string_view type, std::string_view dsn);

}  // namespace ostrel::views
