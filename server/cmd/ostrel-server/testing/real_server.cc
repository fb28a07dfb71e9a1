/*
 * Runs the server binary as a child process over a database created for it, and drives both from
 * the test process. StartServer fills in the database, the environment and the log directory that
 * the other methods rely on, then polls the log until the server reports that it listens. Admin
 * commands run as further children with the same environment, while authenticators and token
 * expiry are written straight into the database. Children write to files instead of pipes, so none
 * can block on a full pipe and the log can be read while the server runs.
 */
#include "server/cmd/ostrel-server/testing/real_server.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/pkg/runtime/time.h"
#include "server/cmd/ostrel-server/testing/server_process.h"
#include "server/internal/auth/totp.h"
#include "server/internal/config/config.h"
#include "server/internal/secret/box.h"
#include "server/internal/store/testing/test_database.h"

namespace ostrel::servercmd::testing {

namespace {

using namespace std::chrono_literals;

// Sanitised builds start slowly on a busy machine.
constexpr auto kStartLimit = 120s;
constexpr auto kCommandLimit = 120s;

// A file that is empty or cannot be opened gives an empty string, not an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the server with exactly env, its output in log_path.
Result<int> Spawn(const std::vector<std::string>& args, const Env& env, const std::string& log_path) {
  // O_TRUNC makes each run start with an empty log, so RunCommand returns the output of its own
  // command only.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log < 0) return Error::New("cannot create " + log_path);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log, 1);
  // Both descriptors share one open file and thus one offset, so stdout and stderr follow each
  // other in the log instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  auto pid = SpawnServer(args, env, fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(log);
  return pid;
}

// The exit status once pid ends within limit; nullopt otherwise.
std::optional<int> WaitExit(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // Exit code 3 gives 3, death by SIGKILL (9) gives 137. Success also reaps the child, so a pid
    // must not be waited for again: waitpid would then fail until the limit runs out.
    if (::waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// A SQL string literal (standard_conforming_strings is on).
std::string Literal(std::string_view text) {
  // Quotes inside the text are doubled: it's becomes 'it''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Unpadded base32. The byte 0x66 (01100110) yields 01100 = 12, M, and the remaining 110 is filled
// up with zeros to 11000 = 24, Y. At most 12 bits are pending at a time, so the high bits that
// buffer loses by shifting have already been written out.
std::string Base32(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

}  // namespace

Result<std::unique_ptr<RealServer>> StartServer() {
  auto admin = store::testing::AdminConfig();
  if (!admin.ok()) return admin.error();
  auto db = store::testing::TestDatabase::Create(Context::Background().WithTimeout(kStartLimit));
  if (!db.ok()) return Error::Wrap("creating the server's database", db.error());
  auto port = FreeLoopbackPort();
  if (!port.ok()) return port.error();

  // The constructor is private, which rules out make_unique. From here on an early return destroys
  // s, and its destructor stops the child if one was started.
  std::unique_ptr<RealServer> s(new RealServer());
  s->db_ = std::move(*db);
  s->port_ = *port;
  s->base_url_ = "http://127.0.0.1:" + std::to_string(*port);
  auto env = DatabaseEnv(s->db_->Name());
  if (!env.ok()) return env.error();
  s->env_ = ServeOnLoopback(std::move(*env), *port);
  // The child sees nothing but env_, so these are copied over by hand; a name unset here stays
  // unset there.
  for (const char* name : {"PATH", "TZ", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) s->env_[name] = v;
  }

  auto pid = Spawn({"serve"}, s->env_, s->dir_.File("server.log"));
  if (!pid.ok()) return pid.error();
  s->pid_ = *pid;
  const auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (s->Log().find("http server listening") == std::string::npos) {
    // The wait doubles as the pause between looks at the log and notices a server that died during
    // start-up.
    if (auto status = WaitExit(s->pid_, 50ms)) {
      // Already reaped: the destructor must not signal a pid that the system may have given to
      // another process.
      s->pid_ = -1;
      return Error::New("the server ended with status " + std::to_string(*status) + ": " + s->Log());
    }
    if (std::chrono::steady_clock::now() > end) return Error::New("the server did not start listening: " + s->Log());
  }
  return s;
}

// Defined here because destroying db_ needs TestDatabase as a complete type, which the header only
// declares.
RealServer::~RealServer() { Stop(); }  // the directory goes after the server

void RealServer::Stop() {
  // Also guards the call below: kill with pid -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!WaitExit(pid_, 30s)) {
    ::kill(pid_, SIGKILL);
    (void)WaitExit(pid_, 10s);
  }
  pid_ = -1;
}

std::string RealServer::Log() const { return ReadWhole(dir_.File("server.log")); }

// All commands share command.log, so they run one at a time. The returned text mixes stdout and
// stderr.
Result<std::string> RealServer::RunCommand(const std::vector<std::string>& args) {
  const std::string log = dir_.File("command.log");
  auto pid = Spawn(args, env_, log);
  if (!pid.ok()) return pid.error();
  auto status = WaitExit(*pid, kCommandLimit);
  if (!status) {
    ::kill(*pid, SIGKILL);
    (void)WaitExit(*pid, 10s);
    return Error::New("the command did not end: " + ReadWhole(log));
  }
  if (*status != 0)
    return Error::New("the command ended with status " + std::to_string(*status) + ": " + ReadWhole(log));
  return ReadWhole(log);
}

Error RealServer::CreateAdmin(std::string_view username, std::string_view password) {
  auto out = RunCommand({"admin", "create-admin", std::string(username), std::string(password)});
  return out.ok() ? Error() : Error::Wrap("creating administrator", out.error());
}

Result<std::string> RealServer::SqlValue(std::string_view sql) {
  auto rows = db_->Exec(sql);
  if (!rows.ok()) return rows.error();
  if (rows->Size() == 0) return std::string();
  std::optional<std::string> v;
  auto r = rows->Row(0);
  r.ScanText(v);
  return v.value_or("");
}

Result<std::string> RealServer::EnrolTotp(std::string_view username) {
  auto id = SqlValue("SELECT id FROM users WHERE username_ci = lower(" + Literal(username) + ")");
  if (!id.ok()) return id.error();
  // SqlValue returns an empty string when no row matches, which here means an unknown user.
  if (id->empty()) return Error::New("no user " + std::string(username));

  // 20 bytes are 160 bits, exactly 32 base32 characters with no bits left over.
  unsigned char raw[20];
  if (RAND_bytes(raw, sizeof raw) != 1) return Error::New("no random bytes");
  const std::string secret = Base32(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto key = config::DecodeMasterKey(kTestMasterKey);
  if (!key.ok()) return key.error();
  // The running server has to open what is sealed here, so the key id and key must be the ones it
  // was started with.
  auto box = secret::NewBox("k1", {{"k1", *key}});
  if (!box.ok()) return box.error();
  auto sealed = box->Seal(secret, "totp", "user_totp", "secret_ct", *id);
  if (!sealed.ok()) return sealed.error();

  // Enrolling again replaces the secret and sets last_step back to 0, so the step recorded for the
  // old secret does not count against the new one.
  auto done =
      db_->Exec("INSERT INTO user_totp (user_id, secret_ct, confirmed_at) VALUES (" + *id + ", " + Literal(*sealed) +
                ", now()) ON CONFLICT (user_id) DO UPDATE SET secret_ct = EXCLUDED.secret_ct, "
                "confirmed_at = now(), last_step = 0; UPDATE users SET totp_required = true WHERE id = " +
                *id);
  if (!done.ok()) return Error::Wrap("enrolling authenticator", done.error());
  return secret;
}

Error RealServer::ExpireAccessTokens(std::string_view username) {
  auto done = db_->Exec(
      "UPDATE auth_tokens SET expires_at = now() - interval '1 second' WHERE kind = 'access' AND user_id = "
      "(SELECT id FROM users WHERE username_ci = lower(" +
      Literal(username) + "))");
  if (!done.ok()) return Error::Wrap("expiring access tokens", done.error());
  // Zero rows means an unknown user or one never given an access token. Tokens that had already
  // expired still count as updated.
  if (done->RowsAffected() == 0) return Error::New("no access token to expire");
  return {};
}

Result<std::string> TotpCodeNow(std::string_view base32_secret, int steps_ahead) {
  auto raw = auth::Base32Decode(base32_secret);
  if (!raw.ok()) return raw.error();
  // With 30-second steps, second 95 lies in step 3, and steps_ahead 1 gives the code of step 4.
  return auth::TotpCode(*raw, auth::TotpStep(Time::Now()) + steps_ahead);
}

}  // namespace ostrel::servercmd::testing
