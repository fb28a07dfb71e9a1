// The server's configuration: environment variables plus secret files, read
// once by Load at the start of every command that needs it, validated, and
// read-only afterwards (no lock needed). Only start-up code reads it and hands
// single values to the components.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "server/internal/logging/log.h"
#include "server/internal/secret/box.h"
#include "server/internal/secret/string.h"

namespace ostrel::config {

struct Config {
  std::string host = "0.0.0.0";
  int64_t port = 3001;
  logging::Level log_level = logging::Level::kInfo;
  std::string db_host = "localhost";
  int64_t db_port = 5432;
  std::string db_name = "ostrel";
  std::string db_user = "ostrel_app";
  secret::String db_password;
  std::string db_owning_user = "ostrel_owner";
  secret::String db_owning_password;
  std::string db_ssl_mode = "disable";
  int64_t db_max_conns = 25;
  int64_t db_min_conns = 5;
  std::chrono::nanoseconds db_max_conn_lifetime = std::chrono::hours(1);
  std::chrono::nanoseconds db_max_conn_idle_time = std::chrono::minutes(15);
  std::string primary_master_key_id = "k1";
  secret::Keyring master_keys;  // key id -> 32 bytes; may be empty (NewBox refuses it)
  secret::String setup_token;   // loaded, but nothing reads it
  std::vector<std::string> trusted_proxies;
  std::vector<std::string> denied_cidrs;
  std::vector<std::string> allowed_cidrs;
  bool secure_cookies = true;
  // How an operator runs a command of this server with its settings
  // (OSTREL_SERVER_COMMAND; scripts/run names itself), for the hints it prints.
  std::string server_command = "ostrel-server";

  // The first failing check: ports in 1..65535, database host and name set.
  Error Validate() const;

  // postgres://user:password@host:port/name?sslmode=mode, every part escaped.
  // These carry a password: never log them or put them into an error text.
  std::string AppDSN() const;
  std::string OwnerDSN() const;  // owner role; its password falls back to db_password

  // "host:port", or "[host]:port" for a host containing ":".
  std::string ListenAddress() const;

  // err with every connection URL and password of this configuration cut out
  // of its text (libpq quotes connection strings in its messages). When
  // something was cut the result is a new error without err's identities.
  Error Scrub(const Error& err) const;
};

// Where Load reads from; tests supply their own.
struct Environment {
  // The variable's value; an empty one counts as unset.
  std::function<std::optional<std::string>(std::string_view name)> lookup;
  // Master-key files tried when no variable names keys; missing ones are skipped.
  std::vector<std::string> default_key_files;

  static Environment Process();  // getenv and /run/secrets
};

// Reads and validates the configuration. Must run before other threads start
// (getenv is not safe against a concurrent setenv).
Result<Config> Load();
Result<Config> Load(const Environment& env);

// Decimal numbers with units ("90s", "1.5h", "1h30m", "-2ms"; units ns, us,
// µs, μs, ms, s, m, h); "0" alone is zero.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// 32 key bytes from padded standard base64, 64 hex digits, or 32 raw characters.
Result<std::string> DecodeMasterKey(std::string_view text);

}  // namespace ostrel::config
