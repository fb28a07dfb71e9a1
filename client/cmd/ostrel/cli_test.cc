// The terminal mode as a user meets it: the real program runs as a child
// process with pipes, against a scripted server, and its exact output is
// checked.
#include "client/cmd/ostrel/cli.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "client/cmd/ostrel/testing/program.h"
#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/testing/test_server.h"
#include "core/pkg/version/version.h"

namespace ostrel::client {
namespace {

namespace fs = std::filesystem;
using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;
using sdk::testing::WsPeer;
using testing::Child;
using testing::Outcome;
using testing::RunClient;

// --- pure pieces ------------------------------------------------------------

TEST(Output, MonitorRowsPadByCodePoints) {
  // The name column is 30 code points wide and the type column 8, so "web" gets 27 blanks and
  // "http" gets 4 before the separators.
  types::MonitorDTO m{.id = 7, .name = "web", .type = "http", .enabled = true, .interval_s = 60};
  EXPECT_EQ(FormatMonitorRow(m), "[7] web                            | http     | Interval: 60s | Enabled\n");
  // Eight code points but eleven bytes in UTF-8. Padding by bytes would add 19 blanks instead of
  // 22 and shift the columns after it.
  m.name = "Zürich ✓";
  m.type = "postgres";
  m.enabled = false;
  EXPECT_EQ(FormatMonitorRow(m), "[7] Zürich ✓                       | postgres | Interval: 60s | Paused\n");
  // At 40 characters the name is past the column width. It gets no padding and isn't cut, so the
  // rest of the row moves right.
  m.name = std::string(40, 'n');
  EXPECT_EQ(FormatMonitorRow(m), "[7] " + std::string(40, 'n') + " | postgres | Interval: 60s | Paused\n");
}

// What a server names is shown with its controls escaped, and padded by
// what is shown.
TEST(Output, MonitorRowsShowControlsEscaped) {
  struct Case {
    std::string name, type, want;
  };
  const Case cases[] = {
      {"esc\x1b[2J\x1b]0;pwned\x07\rX", "http",
       R"([7] esc\x1b[2J\x1b]0;pwned\a\rX    | http     | Interval: 60s | Enabled)"},
      {"csi\u009b2J", "tcp\x1b", R"([7] csi\u009b2J                    | tcp\x1b  | Interval: 60s | Enabled)"},
      {"two\nlines\t", "dns", R"([7] two\nlines\t                   | dns      | Interval: 60s | Enabled)"},
      {"bad\xff", "dns", R"([7] bad\xff                        | dns      | Interval: 60s | Enabled)"},
  };
  for (const Case& c : cases) {
    types::MonitorDTO m{.id = 7, .name = c.name, .type = c.type, .enabled = true, .interval_s = 60};
    EXPECT_EQ(FormatMonitorRow(m), c.want + "\n");
  }
}

TEST(Output, Progress) {
  // One of three is 33.33..., printed with one decimal. The leading carriage return lets each
  // print overwrite the previous one on the same terminal line.
  EXPECT_EQ(FormatProgress(1, 3), "\rProgress: 1 / 3 bytes (33.3%)");
  EXPECT_EQ(FormatProgress(3, 3), "\rProgress: 3 / 3 bytes (100.0%)");
  // A negative total stands for an unknown size, so there is no percentage to work out.
  EXPECT_EQ(FormatProgress(42, -1), "\rProgress: 42 bytes downloaded");
}

TEST(Output, PackageFileNames) {
  // An empty second value means the name must be refused, not that an empty name comes back.
  // Slash, backslash and a drive's colon each end a directory part, so "C:setup.exe" gives
  // "setup.exe" and "dir/" leaves nothing to save as. Blanks and non-ASCII letters are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"ostrel.deb", "ostrel.deb"},
      {"a/b/ostrel.deb", "ostrel.deb"},
      {"C:\\dir\\setup.exe", "setup.exe"},
      {"C:setup.exe", "setup.exe"},
      {"../../etc/passwd", "passwd"},
      {"", ""},
      {"dir/", ""},
      {"..", ""},
      {"a\\..", ""},
      {"Z\xc3\xbcrich 1.2.deb", "Z\xc3\xbcrich 1.2.deb"},
      {"evil\x1b[2J\x07\n.deb", ""},
      {"ostrel.deb\r", ""},
      {"ostrel\xc2\x9b.deb", ""},
      {"ostrel\xff.deb", ""},
      {"dir\x1b/ostrel.deb", "ostrel.deb"},  // only the name that is saved counts
      {".bashrc", ""},
      {"pkg/.profile", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = PackageFileName(in);
    if (want.empty()) {
      EXPECT_FALSE(got.ok()) << in;
    } else {
      ASSERT_TRUE(got.ok()) << in;
      EXPECT_EQ(*got, want);
    }
  }
  // The message quotes the name as the manifest gave it, directories included, with its controls
  // escaped so the error can be printed on a terminal.
  EXPECT_EQ(PackageFileName("evil\x1b]0;t\x07.deb").error().Text(),
            R"(invalid package file name "evil\x1b]0;t\a.deb": it holds control characters)");
  EXPECT_EQ(PackageFileName("a/.bashrc").error().Text(),
            R"(invalid package file name "a/.bashrc": it names a hidden file)");
  // A path of plain characters stays unquoted. Otherwise the word is put in single quotes, and
  // since POSIX allows no escape inside them, an inner quote closes the string, adds \' and opens
  // it again: it's becomes 'it'\''s'.
  EXPECT_EQ(ShellWord("/tmp/x/ostrel_1.2.deb"), "/tmp/x/ostrel_1.2.deb");
  EXPECT_EQ(ShellWord("/tmp/my dir/it's.deb"), "'/tmp/my dir/it'\\''s.deb'");
}

// --- the program as a child process ---------------------------------------------

const std::string kRule(80, '-');

TEST(Program, DispatchWithoutServer) {
  const std::string version = version::Get().String();
  // With both flags given, -version wins: the program prints one line and exits without signing
  // in.
  Outcome o = RunClient({"-version", "-cli"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, version + "\n");
  EXPECT_EQ(o.err, "");

  // An address without its scheme is refused before the password is asked for.
  for (const char* mode : {"--cli", "-headless"}) {
    o = RunClient({mode, "-server", "localhost:3001"});
    EXPECT_EQ(o.status, 1) << mode;
    // Empty output shows that the address is checked even before the "Connecting to" line, in both
    // modes.
    EXPECT_EQ(o.out, "") << mode;
    EXPECT_EQ(o.err,
              "Error: invalid base URL: \"localhost:3001\" must begin with http:// or https:// (for example "
              "http://localhost:3001)\n")
        << mode;
  }

  // A command line that can't be parsed exits with 2, which keeps it apart from a command that ran
  // and failed with 1. The usage text then goes to standard error.
  o = RunClient({"-cli", "-nope"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("flag provided but not defined: -nope\nUsage of ostrel:\n  -check-update\n")) << o.err;
  EXPECT_NE(o.err.find("  -server string\n    \tOstrel server URL (default \"http://localhost:3001\")\n"),
            std::string::npos);

  // Help that was asked for is a success, so the same usage text goes to standard output here.
  o = RunClient({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.starts_with("Usage of ostrel:\n")) << o.out;

  o = RunClient({"-cli", "-pass", "x", "-server", "http://host:port"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: invalid base URL: parse \"http://host:port\": invalid port \":port\" after host\n");

  // Without a display the window cannot open.
  unsetenv("DISPLAY");
  // Either variable is enough for a window system to be found, so both have to be gone before the
  // window is asked for.
  unsetenv("WAYLAND_DISPLAY");
  o = RunClient({"-gui"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: opening the window: ")) << o.err;
}

// The sign-in, monitor and stream routes as the server answers them.
class FakeServer {
 public:
  // Runs once the client has sent the right auth frame. The default sends nothing and reads until
  // the connection fails, which keeps the stream open until the client leaves.
  std::function<void(WsPeer&)> ws_script = [](WsPeer& p) {
    while (p.Read().ok()) {
    }
  };
  // A status other than 200 makes only the monitor list fail; sign-in still works.
  int monitors_status = 200;
  // As JSON writes them.
  std::string display_name = "Ada Admin";
  // One enabled monitor with a short name and one paused monitor whose 40-character name overflows
  // its column. ListingFor spells out the rows for exactly these two, so change them together.
  std::string monitors = R"([{"id":7,"name":"web","type":"http","enabled":true,"interval_s":60},)"
                         R"({"id":12,"name":")" +
                         std::string(40, 'L') + R"(","type":"tcp","enabled":false,"interval_s":30}])";

  // Both handlers capture this, so the object must stay where it was built. They read the public
  // fields when a request arrives, which lets a test change a field between two runs of the
  // program without starting another server.
  FakeServer() {
    server_ = std::make_unique<TestServer>(sdk::testing::TestServerOptions{
        .http = [this](const TestRequest& r) { return Handle(r); },
        .ws =
            [this](WsPeer& peer, const TestRequest&) {
              auto first = peer.Read();  // the auth frame
              // The frame is compared as text, so key order and spacing count. With another first
              // frame the handler returns without running the script.
              if (first.ok() && *first == R"({"token":"A1","type":"auth"})") ws_script(peer);
            },
    });
  }
  std::string Url() const { return server_->Url(); }

 private:
  // Plays the sign-in as a chain: the right password gives access token A1, or for "twofa" only
  // the temporary token T, which the 2fa route trades for A1. The monitor list wants A1 as a
  // bearer token. Bodies are compared byte for byte, and whatever matches no route gets a 401.
  TestResponse Handle(const TestRequest& r) {
    const std::string tokens = R"({"user":{"id":1,"username":"admin","display_name":")" + display_name +
                               R"(","role":"admin"},"access_token":"A1","refresh_token":"R1"})";
    if (r.target == "/api/v1/auth/login") {
      if (r.body == R"({"username":"admin","password":"secret"})") return TestResponse::Json(200, tokens);
      if (r.body == R"({"username":"twofa","password":"secret"})")
        return TestResponse::Json(200, R"({"requires_2fa":true,"temp_token":"T"})");
      return TestResponse::Json(401, R"({"error":"invalid credentials"})");
    }
    if (r.target == "/api/v1/auth/2fa") {
      // The code must arrive as the bare digits, so this match also proves that the program strips
      // the blanks and extra words typed around it.
      if (r.body == R"({"temp_token":"T","code":"123456"})") return TestResponse::Json(200, tokens);
      return TestResponse::Json(401, R"({"error":"invalid code"})");
    }
    if (r.target == "/api/v1/monitors" && r.Header("Authorization") == "Bearer A1") {
      if (monitors_status != 200) return TestResponse::Json(monitors_status, R"({"error":"boom"})");
      return TestResponse::Json(200, monitors);
    }
    return TestResponse::Json(401, R"({"error":"unauthorized"})");
  }

  // Declared last so that it is destroyed first, while the script and strings its handlers read
  // still exist.
  std::unique_ptr<TestServer> server_;
};

// Standard output from connecting to the closing rule; callers append what their mode prints next.
// The name passed as who has to be in the form the terminal shows.
std::string ListingFor(const std::string& url, const std::string& who = "Ada Admin") {
  return "Connecting to Ostrel server at " + url + "...\n" + "Authenticated successfully as " + who +
         " (Role: admin)\n\nConfigured Monitors (2):\n" + kRule + "\n" +
         "[7] web                            | http     | Interval: 60s | Enabled\n" + "[12] " + std::string(40, 'L') +
         " | tcp      | Interval: 30s | Paused\n" + kRule + "\n";
}

// The whole output of a -stream=false run that asked for the second factor.
std::string SecondFactorListing(const std::string& url) {
  std::string listing = ListingFor(url);
  // The prompt ends without a newline and the answer travels through a pipe, which echoes nothing,
  // so the next output follows on the same line.
  listing.insert(listing.find("Authenticated"), "Two-factor authentication code: ");
  return listing + "Client execution completed successfully.\n";
}

TEST(Program, ListsMonitorsAndStopsWithoutStream) {
  FakeServer fake;
  // Two ways to end after the table: streaming switched off, or headless, which never streams.
  // Both must print the same text.
  for (const auto& extra : std::vector<std::vector<std::string>>{{"-cli", "-stream=false"}, {"-headless"}}) {
    std::vector<std::string> args = {"-server", fake.Url(), "-user", "admin", "-pass", "secret"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome o = RunClient(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, ListingFor(fake.Url()) + "Client execution completed successfully.\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Program, StreamsForADurationAndReportsADrop) {
  FakeServer fake;
  // Sends one event, then keeps the connection open by reading, so that the run can only end
  // through -duration.
  fake.ws_script = [](WsPeer& p) {
    (void)p.Write(R"({"type":"heartbeat","monitor_id":7})");
    while (p.Read().ok()) {
    }
  };
  const std::vector<std::string> base = {"-cli", "-server", fake.Url(), "-pass", "secret"};
  auto args = base;
  args.insert(args.end(), {"-duration", "2500ms"});
  Outcome o = RunClient(args);
  EXPECT_EQ(o.status, 0) << o.err;
  // Running out of time is a quiet end: after the last event comes neither a disconnect line nor
  // the "completed successfully" line.
  EXPECT_EQ(o.out, ListingFor(fake.Url()) +
                       "\nStreaming real-time events (Press Ctrl+C to exit)...\n"
                       ">> Real-time event: {\"type\":\"heartbeat\",\"monitor_id\":7}\n");

  // Now the server ends the stream, and the run has no -duration. "first" is not JSON, yet it
  // prints like an event, because messages are shown as text. A dropped stream still exits with 0.
  fake.ws_script = [](WsPeer& p) {
    (void)p.Write("first");
    (void)p.Close(1001, "server shutting down");
  };
  o = RunClient(base);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(
      o.out.ends_with(">> Real-time event: first\n"
                      "Stream disconnected: websocket: close 1001 (going away): server shutting down\n"))
      << o.out;
}

// Whether text could act on a terminal: a control character other than the
// allowed ones, or bytes that are not UTF-8.
bool ActsOnTerminal(std::string text, std::string_view allowed) {
  // Drops the allowed characters before the check, since newline and tab are controls themselves.
  // This works byte by byte, so allowed should hold ASCII only; removing one byte of a longer
  // sequence would leave invalid UTF-8.
  std::erase_if(text, [&](char c) { return allowed.find(c) != std::string_view::npos; });
  return !IsValidUtf8(text) || HasControlCharacter(text);
}

// A hostile server's names, user, live messages and close reason all reach
// the terminal escaped.
TEST(Program, ServerTextIsShownEscaped) {
  FakeServer fake;
  fake.display_name = R"(Eve\u001b]0;pwned\u0007)";
  fake.monitors = R"([{"id":1,"name":"esc\u001b[2J\u001b]0;pwned\u0007\rX","type":"http\u009b",)"
                  R"("enabled":true,"interval_s":60}])";
  // Unlike the names, the live message carries the control bytes themselves: ESC, U+009B as C2 9B,
  // and DEL. Its own line end must show as \r\n in text, with the program adding the real newline
  // after it.
  fake.ws_script = [](WsPeer& p) {
    (void)p.Write("{\"type\":\"heartbeat\",\"msg\":\"\x1b[2J\xc2\x9b\x7f\"}\r\n");
    (void)p.Close(1001, "bye\x1b[2J\x07");
  };
  Outcome o = RunClient({"-cli", "-server", fake.Url(), "-pass", "secret"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Connecting to Ostrel server at " + fake.Url() + "...\n" +
                       R"(Authenticated successfully as Eve\x1b]0;pwned\a (Role: admin))" +
                       "\n\nConfigured Monitors (1):\n" + kRule + "\n" +
                       R"([1] esc\x1b[2J\x1b]0;pwned\a\rX    | http\u009b | Interval: 60s | Enabled)" + "\n" + kRule +
                       "\n\nStreaming real-time events (Press Ctrl+C to exit)...\n" +
                       R"(>> Real-time event: {"type":"heartbeat","msg":"\x1b[2J\u009b\x7f"}\r\n)" + "\n" +
                       R"(Stream disconnected: websocket: close 1001 (going away): bye\x1b[2J\a)" + "\n");
  // Newline is allowed because the program ends its own lines with it; the server's newline was
  // escaped above.
  EXPECT_FALSE(ActsOnTerminal(o.out, "\n"));

  // An error that quotes what the server sent (here the JSON parser's
  // "last read" bytes).
  fake.monitors = "[\u009b2J]";
  o = RunClient({"-headless", "-server", fake.Url(), "-pass", "secret"});
  EXPECT_EQ(o.status, 1);
  // Only the start is compared, as the rest is the parser's wording around the quoted bytes.
  EXPECT_TRUE(o.err.starts_with("Error: listing monitors: parsing monitors response: ")) << o.err;
  EXPECT_FALSE(ActsOnTerminal(o.err, "\n"));
}

TEST(Program, InterruptEndsTheStreamQuietly) {
  FakeServer fake;
  Child c({"-cli", "-server", fake.Url(), "-pass", "secret"});
  // Waits for the streaming line so that the signal reaches a running stream and not the sign-in
  // before it.
  ASSERT_TRUE(c.WaitFor("Streaming real-time events"));
  c.Signal(SIGINT);
  Outcome o = c.Wait();
  EXPECT_EQ(o.status, 0) << o.err;
  // The default script sends no events, so the streaming line must be the last one: an interrupt
  // prints no disconnect line and counts as success.
  EXPECT_TRUE(o.out.ends_with("(Press Ctrl+C to exit)...\n")) << o.out;
  EXPECT_EQ(o.err, "");
}

TEST(Program, SecondFactorAndSignInFailures) {
  FakeServer fake;
  const std::vector<std::string> twofa = {"-cli",  "-stream=false", "-server", fake.Url(),
                                          "-user", "twofa",         "-pass",   "secret"};
  {
    Child c(twofa);
    ASSERT_TRUE(c.WaitFor("Two-factor authentication code: "));
    // Leading blanks are skipped and only the first word is taken, so the server receives 123456.
    c.Write("  123456 extra\n");
    Outcome o = c.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, SecondFactorListing(fake.Url()));
  }
  {
    Child c(twofa);
    ASSERT_TRUE(c.WaitFor("Two-factor authentication code: "));
    // An empty answer is not asked for again; the run ends with the error a refused code gives.
    c.Write("\n");
    Outcome o = c.Wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: 2FA verification failed: unauthorized\n");
  }
  auto headless = twofa;
  // Replaces "-cli", the first element. Headless mode can't ask for the code, so it must fail
  // instead of waiting on standard input.
  headless[0] = "-headless";
  Outcome o = RunClient(headless);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: two-factor authentication required but running in headless mode\n");

  // No -user is given, so the default "admin" signs in. The error says "unauthorized" and leaves
  // out the server's own "invalid credentials" text.
  o = RunClient({"-cli", "-server", fake.Url(), "-pass", "wrong"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "Connecting to Ostrel server at " + fake.Url() + "...\n");
  EXPECT_EQ(o.err, "Error: login failed: unauthorized\n");

  // Port 1 on the loopback address normally has no listener, so connecting fails; -timeout bounds
  // the wait if it doesn't fail at once. The system's own error text follows the compared prefix.
  o = RunClient({"-cli", "-server", "http://127.0.0.1:1", "-pass", "x", "-timeout", "2s"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: login failed: failed to connect to server: ")) << o.err;
}

// Without -pass the password is read from standard input: here a pipe, so
// there is no prompt, and only one line is taken (the next one answers the
// second-factor prompt).
TEST(Program, PasswordFromStandardInput) {
  FakeServer fake;
  {
    Child c({"-headless", "-server", fake.Url()});
    c.Write("secret\n");
    Outcome o = c.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, ListingFor(fake.Url()) + "Client execution completed successfully.\n");
  }
  {
    Child c({"-cli", "-stream=false", "-server", fake.Url(), "-user", "twofa"});
    // Both lines may already be in the pipe when the password is read. A reader that buffered past
    // the first newline would swallow the code and leave the second prompt without an answer.
    c.Write("secret\n123456\n");
    Outcome o = c.Wait();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, SecondFactorListing(fake.Url()));
  }
  {
    Child c({"-cli", "-server", fake.Url()});
    // End of input with no bytes at all is an error of its own, reported before the program prints
    // "Connecting to".
    c.CloseInput();
    Outcome o = c.Wait();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: reading password: no input\n");
  }
}

TEST(Program, RefusedMonitorList) {
  FakeServer fake;
  // Sign-in succeeds first, so the failure must carry the "listing monitors" prefix. Only the
  // status is reported, not the "boom" in the body.
  fake.monitors_status = 500;
  Outcome o = RunClient({"-cli", "-server", fake.Url(), "-pass", "secret"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: listing monitors: server responded with status 500\n");
}

// --- update commands ------------------------------------------------------------

std::string Sha256Hex(std::string_view data) {
  // Sized for OpenSSL's largest digest. SHA-256 fills 32 bytes and sets len to that, which makes
  // 64 hex digits.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

// Runs the update commands against a small site served from a map of path to response, with a
// fresh temporary directory as the program's working directory. A test fills the map through
// Manifest and Serve, runs the program there, then compares its output and the files left behind.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_unique<TestServer>(sdk::testing::TestServerOptions{
        .http =
            [this](const TestRequest& r) {
              // The lock covers the lookup and the copy of the response, so Serve can replace an
              // entry while the site is running.
              std::lock_guard lock(mu_);
              auto it = files_.find(r.target);
              if (it == files_.end()) return TestResponse::Text(404, "not found");
              return it->second;
            },
    });
  }
  // Both arguments are pasted into the JSON unescaped, and packages is the inside of the object,
  // so "" means no packages. A second call replaces the manifest served before.
  void Manifest(const std::string& version, const std::string& packages) {
    Serve("/downloads/version.json",
          TestResponse::Json(200, R"({"version":")" + version +
                                      R"(","release_date":"2030-01-02","release_notes":"Notes",)"
                                      R"("packages":{)" +
                                      packages + "}}"));
  }
  void Serve(const std::string& path, TestResponse r) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(r);
  }
  // Platform, arch and component are fixed at values the download tests expect the client to pick.
  // The url may be relative to the site or absolute.
  std::string Package(const std::string& filename, const std::string& url, const std::string& sha,
                      const std::string& format = "deb") {
    return R"("p":{"filename":")" + filename + R"(","url":")" + url + R"(","sha256":")" + sha +
           R"(","platform":"linux","arch":"amd64","component":"client","format":")" + format + R"("})";
  }
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare them with a list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // What is printed for a newer version before the package lines. The date and notes repeat those
  // in Manifest, and since that manifest names no downloads page, the site's own downloads.html is
  // expected.
  std::string Head(const std::string& latest) {
    return "Checking for updates from Ostrel website (Current: " + version::Short() + ")...\n" +
           ">> New version available: v" + latest + " (Released: 2030-01-02)\nRelease Notes: Notes\n" +
           "Downloads Page: " + site_->Url() + "/downloads.html\n";
  }

  const ostrel::testing::TempDir tmp_{"update"};
  // Refers to the path held by tmp_, so tmp_ has to be declared, and thus built, before it.
  const std::string& dir_ = tmp_.Path();
  std::mutex mu_;
  std::map<std::string, TestResponse> files_;
  // Last member, so it is destroyed before the map and mutex its handler uses.
  std::unique_ptr<TestServer> site_;
};

TEST_F(UpdateCommand, UpToDateAndNoPackage) {
  Manifest(version::Short(), "");
  Outcome o = RunClient({"-check-update", "-update-url", site_->Url()}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Checking for updates from Ostrel website (Current: " + version::Short() +
                       ")...\nOstrel client is up to date (v" + version::Short() + ").\n");

  // The version is newer but the only package is the server's. That is no error: the program
  // announces the version, downloads nothing and exits with 0.
  Manifest("99.0.0", R"("srv":{"filename":"s.deb","url":"s.deb","platform":"linux","component":"server"})");
  o = RunClient({"-update", "-update-url", site_->Url()}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, Head("99.0.0"));
  EXPECT_TRUE(Files().empty());
}

TEST_F(UpdateCommand, DownloadsVerifiedPackagesOnly) {
  const std::string data(50000, 'p');
  const std::string sum = Sha256Hex(data);
  Serve("/files/ostrel.deb", TestResponse::Text(200, data));
  // Builds the redirect by hand in a lambda called on the spot, because it needs a Location
  // header. The program must follow it to reach the package.
  Serve("/moved/ostrel.deb", [] {
    TestResponse r;
    r.status = 302;
    r.headers = {{"Location", "/files/ostrel.deb"}};
    return r;
  }());

  Manifest("99.0.0", Package("a/b/ostrel.deb", "moved/ostrel.deb", sum));
  // With both flags given, -update wins and the package is downloaded. The relative url resolves
  // against the site, and the printed address is the one before the redirect.
  Outcome o = RunClient({"-check-update", "-update", "-update-url", site_->Url()}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string dest = dir_ + "/ostrel.deb";
  // Chunk sizes are the transport's choice, so only the last progress print is fixed.
  EXPECT_TRUE(o.out.starts_with(Head("99.0.0") + "Package: a/b/ostrel.deb (Format: deb, SHA-256: " + sum + ")\n" +
                                "Direct Download: " + site_->Url() + "/moved/ostrel.deb\n" +
                                "\nDownloading a/b/ostrel.deb to " + dest + "...\n\rProgress: "))
      << o.out;
  EXPECT_TRUE(o.out.ends_with(std::string("\rProgress: 50000 / 50000 bytes (100.0%)\n") +
                              "Successfully downloaded and verified " + dest + "!\n" + "Run 'sudo dpkg -i " + dest +
                              "' to install.\n"))
      << o.out;
  // Just the package under its final name, so a temporary file left by the download would fail
  // here.
  EXPECT_EQ(Files(), std::vector<std::string>{"ostrel.deb"});
  // Clears the directory so that the next run's check for an empty one is about that run alone.
  fs::remove(dest);

  // A Windows-style name and a wrong digest: refused, nothing left behind.
  const std::string wrong = std::string(64, 'a');
  // Four backslashes here are two in the JSON and one in the name the client reads,
  // C:\dl\setup.exe, of which only setup.exe is used for saving. The digest is 64 hex digits, well
  // formed but wrong.
  Manifest("99.0.0", Package("C:\\\\dl\\\\setup.exe", site_->Url() + "/files/ostrel.deb", wrong, "exe"));
  o = RunClient({"-update", "-update-url", site_->Url() + "/"}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("\nDownloading C:\\dl\\setup.exe to " + dir_ + "/setup.exe...\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "Error: downloading update failed: checksum mismatch: expected " + wrong + ", got " + sum + "\n");
  EXPECT_TRUE(Files().empty());

  // The format decides the closing advice: "exe" asks to run the installer, "deb" prints a dpkg
  // command. The content is the same block of data, as only its digest is checked.
  Manifest("99.0.0", Package("ostrel.exe", "files/ostrel.deb", sum, "exe"));
  o = RunClient({"-update", "-update-url", site_->Url()}, dir_);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.ends_with("Run the downloaded installer to complete the update.\n")) << o.out;
  EXPECT_EQ(Files(), std::vector<std::string>{"ostrel.exe"});
}

// A hostile update site: its texts are shown escaped (release notes keep
// their lines), and a file name with controls is refused before anything is
// written.
TEST_F(UpdateCommand, SiteTextIsShownEscapedAndItsFileNameChecked) {
  const std::string data = "package";
  const std::string sum = Sha256Hex(data);
  Serve("/x.deb", TestResponse::Text(200, data));
  // Written out in full because Manifest can't set the date, the notes or downloads_url.
  Serve("/downloads/version.json",
        TestResponse::Json(
            200, R"({"version":"99.0.0","release_date":"2030\u001b[2J",)"
                 R"("release_notes":"Line one\r\nLine two\u001b]0;pwned\u0007\n\tthree\r",)"
                 R"("downloads_url":"https://dl.invalid/\u009b",)"
                 R"("packages":{"p":{"filename":"evil\u001b[2J\u0007\n.deb","url":"x.deb",)"
                 R"("sha256":")" +
                     sum + R"(","platform":"linux","arch":"amd64","component":"client","format":"deb\u001b"}}})"));
  Outcome o = RunClient({"-update", "-update-url", site_->Url()}, dir_);
  EXPECT_EQ(o.status, 1);
  // In the notes \r\n becomes a plain newline, and \n and \t stay as they are, but the lone \r at
  // the end is escaped. The output stops after "Direct Download", so the name is refused before
  // the "Downloading" line.
  EXPECT_EQ(o.out, "Checking for updates from Ostrel website (Current: " + version::Short() + ")...\n" +
                       R"(>> New version available: v99.0.0 (Released: 2030\x1b[2J))" + "\n" +
                       "Release Notes: Line one\nLine two\\x1b]0;pwned\\a\n\tthree\\r\n" +
                       R"(Downloads Page: https://dl.invalid/\u009b)" + "\n" +
                       R"(Package: evil\x1b[2J\a\n.deb (Format: deb\x1b, SHA-256: )" + sum + ")\n" +
                       "Direct Download: " + site_->Url() + "/x.deb\n");
  EXPECT_EQ(
      o.err,
      R"(Error: downloading update failed: invalid package file name "evil\x1b[2J\a\n.deb": it holds control characters)"
      "\n");
  // Tab is allowed as well as newline, because the release notes keep theirs.
  EXPECT_FALSE(ActsOnTerminal(o.out, "\n\t"));
  EXPECT_TRUE(Files().empty());
}

TEST_F(UpdateCommand, UnreachableSite) {
  // The manifest path is appended to the address given, so the program asks for
  // /nowhere/downloads/version.json, which the map doesn't hold, and gets the 404.
  Outcome o = RunClient({"-check-update", "-update-url", site_->Url() + "/nowhere"}, dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: checking for update: unexpected status from update server " + site_->Url() +
                       "/nowhere/downloads/version.json: 404 404 Not Found\n");
}

}  // namespace
}  // namespace ostrel::client
