// The commands of ostrel-server. Each returns its failure as an error whose
// text begins with the failing step; Main prints it after the command's prefix.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::servercmd {

// Runs the command named by args[0] ("serve" when there is none) and returns
// the exit status: 0 on success, 1 after printing a failure or an unknown
// command on standard error. "version" and "help" (with their dash
// spellings) print on standard output without loading any configuration.
int Main(const std::vector<std::string>& args);

// Serves HTTP until SIGINT or SIGTERM, then stops gracefully.
Error RunServe();
// Applies the schema migrations as the owner role; prints a confirmation on out.
Error RunMigrate(std::FILE* out);
// Probes "/readyz" of the server this configuration describes.
Error RunHealthcheck();
// The emergency account and audit-chain commands (args after the command).
Error RunAdmin(const std::vector<std::string>& args);
Error RunAudit(const std::vector<std::string>& args);

}  // namespace ostrel::servercmd
