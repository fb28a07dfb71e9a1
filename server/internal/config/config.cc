/*
 * Builds the server's configuration from environment variables and secret files, and derives the
 * listen address and database connection strings from it. Load reads plain settings first, then
 * passwords, the setup token and the master keys, then the lists, and finishes with Validate.
 * Numbers, durations and switches that cannot be parsed quietly keep their defaults, while a named
 * secret file that cannot be read, a bad master key or an invalid port stops loading. All
 * variables are read through the lookup function in Environment, so a caller can supply values
 * without touching the process. Scrub is for later use: it removes the connection strings and
 * passwords from error texts.
 */
#include "server/internal/config/config.h"

#include <errno.h>
#include <fmt/format.h>
#include <string.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::config {

namespace {

using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// Empty counts as unset everywhere.
std::optional<std::string> Get(const Lookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string GetString(const Lookup& lookup, std::string_view name, std::string def) {
  auto v = Get(lookup, name);
  return v ? *v : std::move(def);
}

// Text that is not an integer gives the default, not an error. Ranges are not checked here;
// Validate does that for the two ports.
int64_t GetEnvInt(const Lookup& lookup, std::string_view name, int64_t def) {
  auto v = Get(lookup, name);
  if (!v) return def;
  auto n = ParseInt64(*v);
  return n.ok() ? *n : def;
}

// The text needs a unit: "90s" is taken, but "90" does not parse and leaves the default in force.
std::chrono::nanoseconds GetEnvDuration(const Lookup& lookup, std::string_view name, std::chrono::nanoseconds def) {
  auto v = Get(lookup, name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  return d.ok() ? *d : def;
}

// Case and surrounding spaces are ignored, and an unknown word means info, so a typo cannot stop
// the server from starting.
logging::Level ParseLogLevel(std::string_view text) {
  std::string l = ToLower(TrimSpace(text));
  if (l == "debug") return logging::Level::kDebug;
  if (l == "warn" || l == "warning") return logging::Level::kWarn;
  if (l == "error") return logging::Level::kError;
  return logging::Level::kInfo;
}

// Lower-cased first letter: error texts here read "open /x: no such file ...".
std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  // The cast matters because tolower is undefined for negative char values.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> ReadFile(const std::string& path) {
  // Opening a stream is not guaranteed to set errno. Clearing it first keeps an older error from
  // being reported as the cause, and EIO stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno ? errno : EIO;
    return Error::New(fmt::format("open {}: {}", path, ErrnoText(e)));
  }
  std::ostringstream ss;
  // Copying an empty file sets the fail bit on ss. That bit is not looked at, so an empty file
  // gives an empty string and not an error.
  ss << in.rdbuf();
  if (in.bad()) {
    return Error::New(fmt::format("read {}: {}", path, ErrnoText(EIO)));
  }
  return ss.str();
}

Result<std::string> ReadSecretFile(const std::string& path) {
  auto content = ReadFile(path);
  if (!content.ok()) return Error::Wrap(fmt::format("reading secret file {}", Quote(path)), content.error());
  // Trimming drops the newline that editors and shell tools usually leave at the end of such
  // files.
  return std::string(TrimSpace(*content));
}

// The variable's trimmed value, else the trimmed content of the file named by
// name + "_FILE", else empty.
Result<std::string> ResolveSecret(const Lookup& lookup, std::string_view name) {
  // The variable wins, and the file is then not opened. A value of nothing but spaces counts as
  // set, so it gives an empty secret and the _FILE variable is not consulted.
  if (auto v = Get(lookup, name)) return std::string(TrimSpace(*v));
  if (auto path = Get(lookup, std::string(name) + "_FILE")) return ReadSecretFile(*path);
  return std::string();
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Takes one key per line, either "id:key" or a bare key that is filed under primary_id. Blank
// lines and lines starting with # are skipped, a repeated id replaces the earlier key, and empty
// text gives an empty ring. One bad key rejects the whole text.
Result<secret::Keyring> ParseKeyring(std::string_view text, const std::string& primary_id) {
  secret::Keyring keys;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // Past the last line start becomes size + 1, which ends the loop. A start equal to size is
    // still allowed: after a final newline it reads one empty line, which is skipped.
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    std::string id = primary_id;
    std::string_view key_text = line;
    // The first colon always separates the id, so a raw key that contains a colon needs an id in
    // front of it. Any further colons stay in the key.
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      id = std::string(TrimSpace(line.substr(0, colon)));
      key_text = TrimSpace(line.substr(colon + 1));
    }
    auto key = DecodeMasterKey(key_text);
    if (!key.ok()) return Error::Wrap(fmt::format("invalid master key {}", Quote(id)), key.error());
    keys[id] = std::move(*key);
  }
  return keys;
}

// The first non-empty source: the two variables (or their files), then the
// default secret files. A named file that cannot be read is an error; a
// missing default file is skipped.
Result<std::string> MasterKeyText(const Environment& env) {
  for (std::string_view name : {"OSTREL_MASTER_KEYS", "OSTREL_MASTER_KEY"}) {
    auto text = ResolveSecret(env.lookup, name);
    if (!text.ok()) return text.error();
    if (!text->empty()) return text;
  }
  for (const std::string& path : env.default_key_files) {
    auto content = ReadFile(path);
    if (!content.ok()) continue;
    std::string_view trimmed = TrimSpace(*content);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Finding no key at all is not an error here; it leads to an empty keyring.
  return std::string();
}

std::vector<std::string> ParseList(const Lookup& lookup, std::string_view name) {
  std::vector<std::string> out;
  auto v = Get(lookup, name);
  if (!v) return out;
  std::string_view s = *v;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string_view item =
        TrimSpace(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty items are dropped, so "a, ,b," gives "a" and "b".
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts true and false in any case, and 1 and 0. Anything else, "no" or " true" included, keeps
// the default, so OSTREL_SECURE_COOKIES=no leaves secure cookies on.
bool ParseSwitch(const Lookup& lookup, std::string_view name, bool def) {
  auto v = Get(lookup, name);
  if (!v) return def;
  if (EqualFold(*v, "true") || *v == "1") return true;
  if (EqualFold(*v, "false") || *v == "0") return false;
  return def;
}

// OSTREL_HTTP_ADDR: ":port", "host:port", "[v6]:port" or a bare port; parts
// that are not integers leave the port as it was.
void ApplyListenAddress(std::string_view addr, Config& cfg) {
  // Reading the first character requires a non-empty addr. Load keeps to this because Get treats
  // an empty variable as unset.
  if (addr[0] == ':') {
    if (auto p = ParseInt64(addr.substr(1)); p.ok()) cfg.port = *p;
    return;
  }
  auto split = SplitHostPort(addr);
  if (split.ok()) {
    if (auto p = ParseInt64(split->second); p.ok()) cfg.port = *p;
    if (!split->first.empty()) cfg.host = split->first;
    return;
  }
  if (auto p = ParseInt64(addr); p.ok()) cfg.port = *p;
}

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Percent-encodes all but unreserved characters and those in also_kept. The three helpers below
// differ only in that set, because each part of a URL gives its own characters a special meaning.
std::string Escape(std::string_view s, std::string_view also_kept) {
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || also_kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The characters @, : and / are not in the kept set, so a password cannot end the user part early:
// "p@ss/1" becomes "p%40ss%2F1".
std::string EscapeUserInfo(std::string_view s) { return Escape(s, "$&+,;="); }
std::string EscapePathSegment(std::string_view s) { return Escape(s, "$&+:=@"); }
std::string EscapeHost(std::string_view s) { return Escape(s, "!$&'()*+,;=:[]<>\""); }

std::string BuildDSN(const Config& c, const std::string& user, const std::string& password) {
  std::string host = EscapeHost(c.db_host);
  // An IPv6 address needs brackets, or its colons would run into the one before the port: "::1"
  // becomes "[::1]".
  if (c.db_host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", EscapeUserInfo(user), EscapeUserInfo(password), host,
                     c.db_port, EscapePathSegment(c.db_name), Escape(c.db_ssl_mode, ""));
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  // An empty search text would match at every position and fill the string with masks. Scrub can
  // pass one when a string it looks for is empty.
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the search text
  // does not loop forever.
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
}

}  // namespace

Environment Environment::Process() {
  Environment env;
  env.lookup = [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. The
    // value is copied as well, since the returned pointer belongs to the environment.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.default_key_files = {"/run/secrets/master_keys", "/run/secrets/ostrel_master_key"};
  return env;
}

// Adds up pairs of number and unit, such as "1h30m" or "1.5h", after an optional sign. The sum is
// kept as an unsigned count of nanoseconds and the sign is applied at the end. All failures give
// the same message, quoting the original text.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New(fmt::format("time: invalid duration {}", Quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; "+0" and "-0" arrive here too, with the sign
  // already removed.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // One more than the largest int64_t, because the smallest value has exactly this magnitude. The
  // positive case is narrowed at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying: below this limit whole * 10 + 9 still fits in 64 unsigned bits,
      // so the second test sees a true value and not a wrapped one.
      if (whole > (kMax - 1) / 10) return invalid();
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus digits are still walked over, so that the text continues at the unit afterwards.
        if (overflow) continue;
        if (frac > (kMax - 1) / 10) {
          overflow = true;  // further digits add no precision
          continue;
        }
        frac = frac * 10 + uint64_t(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" are both fine, but a dot without a digit on either side is not a number.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so "1h30m" yields "h" and leaves "30m" for the
    // next round. A number with nothing after it gets an empty unit and is refused below.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      // Microseconds may be written with a plain u, with the micro sign U+00B5 or with the Greek
      // letter U+03BC, which look alike but differ in bytes.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000000;
    } else if (unit_text == "s") {
      unit = 1000000000;
    } else if (unit_text == "m") {
      unit = 60000000000;
    } else if (unit_text == "h") {
      unit = 3600000000000;
    } else {
      return invalid();
    }
    // Dividing the limit avoids a multiplication that could wrap before it is tested.
    if (whole > kMax / unit) return invalid();
    whole *= unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3600000000000 / 10) adds 1800000000000 to the
      // whole hour. Anything below a nanosecond is cut off.
      whole += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kMax) return invalid();
    }
    total += whole;
    if (total > kMax) return invalid();
  }
  // A magnitude of 2^63 has no positive int64_t to negate, so the smallest value is returned
  // directly.
  if (neg) return std::chrono::nanoseconds(total == kMax ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Tries base64, then 64 hex digits, then 32 raw characters, and the length decides between them.
// Hex digits are also valid base64, but 64 of them decode to 48 bytes and so fall through to the
// hex branch; likewise 32 characters of base64 decode to at most 24 bytes and are taken raw.
Result<std::string> DecodeMasterKey(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (auto b = Base64StdDecode(t); b.ok() && b->size() == 32) return std::move(*b);
  if (t.size() == 64) {
    bool hex = true;
    // Checking all digits first means std::stoi below cannot throw or stop halfway through a pair.
    for (char c : t) hex = hex && IsHex(c);
    if (hex) {
      std::string out;
      for (size_t i = 0; i < 64; i += 2) out += static_cast<char>(std::stoi(std::string(t.substr(i, 2)), nullptr, 16));
      return out;
    }
  }
  if (t.size() == 32) return std::string(t);
  // Names the length alone, so the key text does not end up in a log.
  return Error::New(fmt::format("master key must decode to 32 bytes (got {} chars)", t.size()));
}

Result<Config> Load() { return Load(Environment::Process()); }

Result<Config> Load(const Environment& env) {
  const Lookup& lookup = env.lookup;
  Config c;
  if (auto h = Get(lookup, "OSTREL_HOST")) c.host = *h;
  c.port = GetEnvInt(lookup, "OSTREL_PORT", 3001);
  // Has to follow OSTREL_HOST and OSTREL_PORT, since the address overrides them and leaves alone
  // whatever it does not give.
  if (auto addr = Get(lookup, "OSTREL_HTTP_ADDR")) ApplyListenAddress(*addr, c);
  if (auto l = Get(lookup, "OSTREL_LOG_LEVEL")) c.log_level = ParseLogLevel(*l);
  c.db_host = GetString(lookup, "OSTREL_DB_HOST", "localhost");
  c.db_port = GetEnvInt(lookup, "OSTREL_DB_PORT", 5432);
  c.db_name = GetString(lookup, "OSTREL_DB_NAME", "ostrel");
  auto db_user = Get(lookup, "OSTREL_DB_USER");
  c.db_user = db_user ? *db_user : "ostrel_app";
  // When OSTREL_DB_USER is set and no owner is named, one user serves both roles. With neither set
  // there are two separate defaults.
  c.db_owning_user = GetString(lookup, "OSTREL_DB_OWNER_USER", db_user ? *db_user : "ostrel_owner");
  c.db_ssl_mode = GetString(lookup, "OSTREL_DB_SSLMODE", "disable");
  c.db_max_conns = GetEnvInt(lookup, "OSTREL_DB_MAX_CONNS", 25);
  c.db_min_conns = GetEnvInt(lookup, "OSTREL_DB_MIN_CONNS", 5);
  c.db_max_conn_lifetime = GetEnvDuration(lookup, "OSTREL_DB_MAX_CONN_LIFETIME", std::chrono::hours(1));
  c.db_max_conn_idle_time = GetEnvDuration(lookup, "OSTREL_DB_MAX_CONN_IDLE_TIME", std::chrono::minutes(15));
  c.primary_master_key_id = GetString(lookup, "OSTREL_PRIMARY_KEY_ID", "k1");

  auto password = ResolveSecret(lookup, "OSTREL_DB_PASSWORD");
  if (!password.ok()) return Error::Wrap("resolving db password", password.error());
  c.db_password = secret::String(std::move(*password));
  auto owner_password = ResolveSecret(lookup, "OSTREL_DB_OWNER_PASSWORD");
  if (!owner_password.ok()) return Error::Wrap("resolving db owner password", owner_password.error());
  // Without an owner password the application's password is used for both.
  c.db_owning_password = owner_password->empty() ? c.db_password : secret::String(std::move(*owner_password));
  // A named token file that cannot be read is a mistake worth stopping for,
  // even though nothing reads the token yet.
  auto setup_token = ResolveSecret(lookup, "OSTREL_SETUP_TOKEN");
  if (!setup_token.ok()) return Error::Wrap("resolving setup token", setup_token.error());
  c.setup_token = secret::String(std::move(*setup_token));

  auto key_text = MasterKeyText(env);
  if (!key_text.ok()) return Error::Wrap("resolving master keys", key_text.error());
  // keys_secret has to outlive the parsing, which works on a view of its text.
  secret::String keys_secret(std::move(*key_text));
  auto keys = ParseKeyring(keys_secret.Expose(), c.primary_master_key_id);
  if (!keys.ok()) return keys.error();
  c.master_keys = std::move(*keys);

  c.trusted_proxies = ParseList(lookup, "OSTREL_TRUSTED_PROXIES");
  c.denied_cidrs = ParseList(lookup, "OSTREL_NETX_DENIED_CIDRS");
  c.allowed_cidrs = ParseList(lookup, "OSTREL_NETX_ALLOWED_CIDRS");
  c.secure_cookies = ParseSwitch(lookup, "OSTREL_SECURE_COOKIES", true);
  c.server_command = GetString(lookup, "OSTREL_SERVER_COMMAND", "ostrel-server");

  // Runs last so that it sees the port after all overrides. Ports are held as 64-bit integers, so
  // a value such as 70000 arrives here intact and is refused, not cut down to a valid one.
  if (Error err = c.Validate()) return Error::Wrap("validating config", err);
  return c;
}

Error Config::Validate() const {
  if (port < 1 || port > 65535) return Error::New(fmt::format("invalid port {}: must be between 1 and 65535", port));
  if (db_port < 1 || db_port > 65535)
    return Error::New(fmt::format("invalid db port {}: must be between 1 and 65535", db_port));
  if (db_host.empty()) return Error::New("db host cannot be empty");
  if (db_name.empty()) return Error::New("db name cannot be empty");
  return {};
}

std::string Config::AppDSN() const { return BuildDSN(*this, db_user, db_password.Expose()); }

std::string Config::OwnerDSN() const {
  // Load has already filled in the owner password; this also covers a Config that was put together
  // without it.
  const secret::String& pw = db_owning_password.empty() ? db_password : db_owning_password;
  return BuildDSN(*this, db_owning_user, pw.Expose());
}

std::string Config::ListenAddress() const { return JoinHostPort(host, std::to_string(port)); }

Error Config::Scrub(const Error& err) const {
  if (!err) return err;
  std::string text = err.Text();
  constexpr std::string_view kMask = "[redacted]";
  // Whole connection strings go first. If the password were masked before them they would no
  // longer match, and the user and host would stay in the text.
  ReplaceAll(text, AppDSN(), kMask);
  ReplaceAll(text, OwnerDSN(), kMask);
  for (const secret::String* pw : {&db_password, &db_owning_password}) {
    // Very short passwords would mangle ordinary words of the message while
    // hiding next to nothing.
    if (pw->Expose().size() < 4) continue;
    // Inside a URL the password appears in its escaped form, which a search for the plain text
    // would miss, so both are replaced.
    ReplaceAll(text, EscapeUserInfo(pw->Expose()), kMask);
    ReplaceAll(text, pw->Expose(), kMask);
  }
  // When nothing was replaced the original error is returned unchanged.
  if (text == err.Text()) return err;
  // A fresh error: the original, still holding the secret, must not travel on.
  return Error::New(std::move(text));
}

}  // namespace ostrel::config
