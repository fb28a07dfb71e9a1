// The client's command line: the flags, the dispatch between version,
// update commands, terminal mode and window, and the terminal mode itself.
// Everything prints on standard output; only the final error goes to
// standard error (in main). Runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/sdk/client.h"
#include "core/pkg/types/records.h"

namespace ostrel::client {

struct Options {
  bool version = false;
  bool check_update = false;
  bool update = false;
  std::string update_url;
  std::string server = sdk::kDefaultBaseUrl;
  std::string user = "admin";
  std::string pass;
  bool headless = false;
  bool cli = false;
  bool gui = false;  // accepted; the window opens whenever no terminal mode is asked for
  bool stream = true;
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

// The outcome of the whole command: the process's exit status.
// args excludes the program name.
int Run(const std::vector<std::string>& args);

// The terminal mode's state: the API client and the address it was made for.
class App {
 public:
  App(std::unique_ptr<sdk::Client> client, std::string server)
      : client_(std::move(client)), server_(std::move(server)) {}

  // Signs in (asking for a second factor on standard input unless headless),
  // lists the monitors and, unless headless or !stream, prints live events
  // until ctx ends or, when duration > 0, for that long.
  Error RunCLI(const Context& ctx, std::string_view user, std::string_view pass, bool headless, bool stream,
               std::chrono::nanoseconds duration);

 private:
  std::unique_ptr<sdk::Client> client_;
  std::string server_;
};

// Checks for an update and, with download, fetches and verifies the package
// into the working directory. One 30-second limit covers both.
Error RunUpdateCommand(const Options& options, bool download);

// --- pieces with exact output, exposed for tests ---

// "[7] web                            | http     | Interval: 60s | Enabled\n";
// names and types are padded by code points, never cut.
std::string FormatMonitorRow(const types::MonitorDTO& m);
// "\rProgress: 10 / 20 bytes (50.0%)" or "\rProgress: 10 bytes downloaded".
std::string FormatProgress(int64_t done, int64_t total);
// The last element of a manifest's file name ("C:\dir\x.exe" -> "x.exe").
Result<std::string> PackageFileName(std::string_view filename);
// path as it can be pasted into a POSIX shell.
std::string ShellWord(std::string_view path);

}  // namespace ostrel::client
