/*
 * Runs the client program from parsed flags to exit status. Run fills one Options and takes the
 * first path that applies: version, update check or download, terminal session, or window. The
 * update path asks for the newest package, prints it and, if told to, stores it in the working
 * directory under a name reduced to a plain file name. The terminal path arms signal handling
 * before it asks for a password, then logs in, lists the monitors and may stream events. Failures
 * travel back as Error values, and Run alone prints them and turns them into the exit status.
 */
#include "client/cmd/ostrel/cli.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "client/cmd/ostrel/flags.h"
#include "client/gui/entry.h"
#include "core/pkg/runtime/input_line.h"
#include "core/pkg/runtime/process.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/updater/updater.h"
#include "core/pkg/version/version.h"

namespace ostrel::client {

namespace {

// One deadline for the whole update command, as the check and the download share a context: a
// check that takes 5 s leaves 25 s for the download.
constexpr auto kUpdateTimeout = std::chrono::seconds(30);
const std::string kRule(80, '-');

// Writes by length, since a string_view need not end in a null byte. The flush matters for prompts
// and progress text, which carry no line feed and could otherwise sit in the buffer unseen.
void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Every text a server or an update site chose reaches the terminal through
// this, one line each: it could otherwise clear the screen or retitle the
// window of whoever runs the command.
std::string Shown(std::string_view outside) { return TerminalText(outside); }

// Counts decoded characters rather than bytes, so a two-byte "é" counts once. DecodeRune sets len,
// which is what moves the loop forward.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, len; i < s.size(); i += len) {
    DecodeRune(s, i, len);
    ++n;
  }
  return n;
}

// Pads with spaces but never cuts: "http" at width 8 gains four, while a text already at or over
// the width comes back whole and pushes the later columns right.
std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = CodePoints(s); n < width; ++n) out += ' ';
  return out;
}

// Takes the first run of non-blank characters, so " 123 456\n" gives "123". A line that is empty
// or all blanks gives an empty string.
std::string FirstWord(std::string_view line) {
  size_t start = line.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return "";
  size_t end = line.find_first_of(" \t\r\n\v\f", start);
  return std::string(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Restores the default handling of interrupt and terminate when it ends.
class StopSignals {
 public:
  explicit StopSignals(const Context& ctx) {
    PrepareProcessSignals();
    watcher_ = std::make_unique<SignalWatcher>(ctx);
  }
  ~StopSignals() {
    // The watcher must be gone before the signals are unblocked. pthread_sigmask changes only the
    // calling thread, so the object has to be destroyed on the thread that is to receive Ctrl-C
    // again.
    watcher_.reset();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

 private:
  std::unique_ptr<SignalWatcher> watcher_;
};

}  // namespace

// --- output pieces ------------------------------------------------------------

std::string FormatMonitorRow(const types::MonitorDTO& m) {
  // Escaping comes before padding because it can change the length, and the columns must line up
  // by what is shown.
  return fmt::format("[{}] {} | {} | Interval: {}s | {}\n", m.id, PadRight(Shown(m.name), 30),
                     PadRight(Shown(m.type), 8), m.interval_s, m.enabled ? "Enabled" : "Paused");
}

// The leading carriage return makes each call overwrite the line before it, so the caller must
// print a line feed when the transfer ends. 512 of 2048 bytes shows 25.0%; a total of zero or less
// counts as unknown, which also avoids dividing by zero.
std::string FormatProgress(int64_t done, int64_t total) {
  if (total > 0)
    return fmt::format("\rProgress: {} / {} bytes ({:.1f}%)", done, total,
                       static_cast<double>(done) * 100.0 / static_cast<double>(total));
  return fmt::format("\rProgress: {} bytes downloaded", done);
}

// Keeps only the last path component, whichever slash separates it, because the result is joined
// to the working directory and must not lead out of it: "../../tmp/setup.deb" becomes "setup.deb".
// The checks run on the shortened name, so "a/" is refused as empty and "C:.." as "..".
Result<std::string> PackageFileName(std::string_view filename) {
  std::string_view name = filename;
  if (size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) name = name.substr(sep + 1);
  // A drive letter without a separator ("C:setup.exe").
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    name = name.substr(2);
  // Quotes the name as it was received, not the shortened one, so that the message shows what was
  // really sent.
  auto refuse = [&](std::string_view why) {
    return Error::New(fmt::format("invalid package file name {}: {}", Quote(filename), why));
  };
  if (name.empty() || name == "." || name == "..") return refuse("it names no file");
  if (!IsValidUtf8(name)) return refuse("it is not UTF-8 text");
  if (HasControlCharacter(name)) return refuse("it holds control characters");
  // The working directory is often the home directory, where a hidden file
  // is a shell's or a tool's settings: the package must not replace one.
  if (name.front() == '.') return refuse("it names a hidden file");
  return std::string(name);
}

// Returns the path as one shell word. Inside single quotes the shell expands nothing, so only a
// single quote needs care: it closes the quoting, adds an escaped quote and opens it again,
// turning it's into 'it'\''s'. An empty path becomes '' so that it still counts as an argument.
std::string ShellWord(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_-./+:@%,=").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// --- update command -------------------------------------------------------------

Error RunUpdateCommand(const Options& options, bool download) {
  const Context ctx = Context().WithTimeout(kUpdateTimeout);
  const std::string current = version::Short();
  Print(fmt::format("Checking for updates from Ostrel website (Current: {})...\n", current));

  updater::CheckOptions check;
  check.current_version = current;
  check.base_url = options.update_url;
  check.component = "client";
  auto res = updater::CheckUpdate(ctx, check);
  if (!res.ok()) return Error::Wrap("checking for update", res.error());
  if (!res->has_update) {
    Print(fmt::format("Ostrel client is up to date (v{}).\n", res->current_version));
    return {};
  }
  Print(fmt::format(">> New version available: v{} (Released: {})\n", Shown(res->latest_version),
                    Shown(res->release_date)));
  // Notes may span lines; only their line feeds and tabs reach the terminal raw.
  if (!res->release_notes.empty())
    Print(fmt::format("Release Notes: {}\n", TerminalText(res->release_notes, LineBreaks::kKeep)));
  Print(fmt::format("Downloads Page: {}\n", Shown(res->downloads_page_url)));
  // Having no package to fetch is not an error, even when a download was asked for: the downloads
  // page has been printed by now.
  if (!res->package || res->download_url.empty()) return {};
  const updater::PackageInfo& pkg = *res->package;
  Print(fmt::format("Package: {} (Format: {}, SHA-256: {})\n", Shown(pkg.filename), Shown(pkg.format),
                    Shown(pkg.sha256)));
  Print(fmt::format("Direct Download: {}\n", Shown(res->download_url)));
  if (!download) return {};

  auto name = PackageFileName(pkg.filename);
  if (!name.ok()) return Error::Wrap("downloading update failed", name.error());
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The error_code form of current_path reports a missing or unreadable working directory here
  // instead of throwing.
  if (ec) return Error::Wrap("downloading update failed", Error::New("getwd: " + ec.message()));
  const std::string dest = (cwd / *name).string();

  Print(fmt::format("\nDownloading {} to {}...\n", Shown(pkg.filename), Shown(dest)));
  // The file is only written and verified here; it is never run or opened.
  Error err = updater::DownloadPackage(ctx, res->download_url, pkg.sha256, dest,
                                       [](int64_t done, int64_t total) { Print(FormatProgress(done, total)); });
  // Ends the progress line before the error is looked at, so a failure message starts on a line of
  // its own too.
  Print("\n");
  if (err) return Error::Wrap("downloading update failed", err);
  Print(fmt::format("Successfully downloaded and verified {}!\n", Shown(dest)));
  if (pkg.format == "exe") Print("Run the downloaded installer to complete the update.\n");
  // Quoted for the shell first and escaped for the terminal last, so the quoting is worked out on
  // the real path.
  if (pkg.format == "deb") Print(fmt::format("Run 'sudo dpkg -i {}' to install.\n", Shown(ShellWord(dest))));
  return {};
}

// --- terminal mode ----------------------------------------------------------------

Error App::RunCLI(const Context& ctx, std::string_view user, std::string_view pass, bool headless, bool stream,
                  std::chrono::nanoseconds duration) {
  Print(fmt::format("Connecting to Ostrel server at {}...\n", server_));

  sdk::LoginResult login = client_->Login(ctx, user, pass);
  types::LoginResponse signed_in = login.response;
  // A request for a second factor arrives as a login error, so it is tested before the general
  // failure. On success the second response replaces the first, and the code below reads the user
  // from signed_in in both cases.
  if (login.error.Is(sdk::ErrTwoFactorRequired())) {
    if (headless) return Error::New("two-factor authentication required but running in headless mode");
    Print("Two-factor authentication code: ");
    // A failed read sends an empty code, which the server refuses.
    auto line = ReadInputLine(ctx, STDIN_FILENO);
    // Drops the line ending and any blanks pasted around the code.
    const std::string code = line.ok() ? FirstWord(*line) : "";
    auto second = client_->SubmitTwoFactor(ctx, code);
    if (!second.ok()) return Error::Wrap("2FA verification failed", second.error());
    signed_in = std::move(*second);
  } else if (login.error) {
    return Error::Wrap("login failed", login.error);
  }
  const types::UserDTO who = signed_in.user.value_or(types::UserDTO{});
  Print(fmt::format("Authenticated successfully as {} (Role: {})\n", Shown(who.display_name), Shown(who.role)));

  auto monitors = client_->ListMonitors(ctx);
  if (!monitors.ok()) return Error::Wrap("listing monitors", monitors.error());
  std::string table = fmt::format("\nConfigured Monitors ({}):\n{}\n", monitors->size(), kRule);
  for (const types::MonitorDTO& m : *monitors) table += FormatMonitorRow(m);
  table += kRule + "\n";
  Print(table);

  // Headless wins over streaming: with both set, the command stops after the list.
  if (headless || !stream) {
    Print("Client execution completed successfully.\n");
    return {};
  }
  Print("\nStreaming real-time events (Press Ctrl+C to exit)...\n");
  // A positive duration becomes a deadline on the stream alone; zero or less streams until the
  // parent context is cancelled or the connection ends.
  const Context stream_ctx = duration.count() > 0 ? ctx.WithTimeout(duration) : ctx.WithCancel();
  // JSON escapes C0 controls inside its strings but may carry DEL and C1
  // controls, and a hostile server sends any bytes.
  Error err = client_->StreamEvents(
      stream_ctx, [](std::string_view message) { Print(fmt::format(">> Real-time event: {}\n", Shown(message))); });
  // A stop by signal or by the duration is a normal end and prints nothing. The contexts are
  // checked as well as the error, since a stream cut short may report some other failure. A
  // disconnect is printed, yet the command still succeeds.
  const bool ended = err.Is(ErrCanceled()) || err.Is(ErrDeadlineExceeded()) || ctx.Done() || stream_ctx.Done();
  if (!ended) Print(fmt::format("Stream disconnected: {}\n", Shown(err.Text())));
  return {};
}

// --- dispatch -------------------------------------------------------------------

namespace {

Error RunTerminalMode(const Options& o) {
  // Built before the password prompt, so a server address it rejects fails without asking the user
  // for anything.
  auto client = sdk::NewClient(o.server, nullptr, o.timeout);
  if (!client.ok()) return client.error();
  const Context ctx = Context().WithCancel();
  StopSignals signals(ctx);  // before the prompt: Ctrl-C there must restore the echo
  std::string password = o.pass;
  if (password.empty()) {
    // Asked for rather than required as a flag, which would show it in the
    // process list and the shell history.
    auto typed = ReadSecretLine(ctx, STDIN_FILENO, fmt::format("Password for {}: ", o.user), stdout);
    if (!typed.ok()) return Error::Wrap("reading password", typed.error());
    password = std::move(*typed);
  }
  App app(std::move(*client), o.server);
  return app.RunCLI(ctx, o.user, password, o.headless, o.stream, o.duration);
}

}  // namespace

// Returns 0 on success or help, 1 when the chosen command fails and 2 when the flags cannot be
// parsed. The order of the branches settles conflicts: the version flag beats the update flags,
// and those beat the terminal flags.
int Run(const std::vector<std::string>& args) {
  Options o;
  FlagSet flags("ostrel");
  flags.Bool("version", &o.version, "Print client version and exit");
  flags.Bool("check-update", &o.check_update, "Check for available updates from website");
  flags.Bool("update", &o.update, "Download and prepare latest update package");
  flags.String("update-url", &o.update_url, "Custom website update manifest URL");
  flags.String("server", &o.server, "Ostrel server URL");
  flags.String("user", &o.user, "Username");
  flags.String("pass", &o.pass, "Password (the terminal modes ask for it when it is left out)");
  flags.Bool("headless", &o.headless, "Run in headless mode (list monitors and exit without streaming)");
  flags.Bool("cli", &o.cli, "Run in terminal CLI mode instead of graphical desktop GUI");
  flags.Bool("gui", &o.gui, "Force graphical desktop GUI mode");
  flags.Bool("stream", &o.stream, "Enable real-time WebSocket event streaming");
  flags.Duration("duration", &o.duration,
                 "Duration to stream events before exiting (e.g. 5s, default 0 for continuous)");
  flags.Duration("timeout", &o.timeout, "HTTP timeout duration");

  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp: Print(flags.Usage()); return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage().c_str());
      return 2;
    case FlagSet::Outcome::kOk: break;
  }

  Error err;
  if (o.version) {
    Print(version::Get().String() + "\n");
  } else if (o.check_update || o.update) {
    // With both update flags given, the download flag decides, so the package is fetched.
    err = RunUpdateCommand(o, o.update);
  } else if (o.headless || o.cli) {
    err = RunTerminalMode(o);
  } else {
    // Flags left out let the window fall back to the saved server address and user name.
    const std::vector<std::string_view> value_flags = {"server", "user", "pass", "update-url", "duration", "timeout"};
    err = gui::RunWindow(gui::FlagGiven(args, "server", value_flags) ? o.server : "",
                         gui::FlagGiven(args, "user", value_flags) ? o.user : "", o.pass);
  }
  if (err) {
    // Errors quote what servers and update sites answered.
    std::fprintf(stderr, "Error: %s\n", Shown(err.Text()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::client
