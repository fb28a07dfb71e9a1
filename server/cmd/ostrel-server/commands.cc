/*
 * Turns the command line into one call and that call's result into an exit status. Main answers
 * version and help at once; for the others it picks a message prefix together with the function to
 * run, and only admin and audit receive the remaining arguments. The functions return their
 * failure as an Error, so the message and the status are made in one place at the end. An unknown
 * command is the exception and returns early.
 */
#include "server/cmd/ostrel-server/commands.h"

#include <string_view>

#include "core/pkg/version/version.h"

namespace ostrel::servercmd {

namespace {

constexpr char kHelp[] =
    "Usage: ostrel-server [command]\n"
    "\n"
    "Commands:\n"
    "  serve                  serve the API and run the checks (the default)\n"
    "  migrate                apply the database schema migrations as the owner role\n"
    "  healthcheck            exit 0 when this host's server answers /readyz with 200\n"
    "  admin create-admin <username> [<password>]\n"
    "                         create an administrator; asks for the password when it is left out\n"
    "  admin reset-password <username> [<new-password>]\n"
    "                         set a user's password and end all of its sessions and tokens\n"
    "  audit verify           check the hash chain of the audit log\n"
    "  version                print the version\n"
    "  help                   print this help\n"
    "\n"
    "Every setting comes from an OSTREL_ environment variable (OSTREL_PORT, OSTREL_DB_HOST, ...);\n"
    "README.md lists them all under \"Configuration\".\n";

}  // namespace

int Main(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "serve" : args[0];
  if (command == "version" || command == "-v" || command == "-version" || command == "--version") {
    std::printf("%s\n", version::Get().String().c_str());
    return 0;
  }
  if (command == "help" || command == "-h" || command == "--help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // Without arguments begin() + 1 would step past the end, so an empty range is used instead. For
  // {"admin", "create-admin", "root"} this leaves {"create-admin", "root"}.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  std::string_view prefix;
  Error err;
  if (command == "serve") {
    prefix = "server error: ";
    err = RunServe();
  } else if (command == "migrate") {
    prefix = "migration failed: ";
    err = RunMigrate(stdout);
  } else if (command == "healthcheck") {
    prefix = "healthcheck failed: ";
    err = RunHealthcheck();
  } else if (command == "admin") {
    prefix = "admin command failed: ";
    err = RunAdmin(rest);
  } else if (command == "audit") {
    prefix = "audit command failed: ";
    err = RunAudit(rest);
  } else {
    std::fprintf(stderr, "unknown command: %s (available: serve, migrate, healthcheck, admin, audit, version)\n",
                 command.c_str());
    return 1;
  }
  // Flushed first, so that the command's output comes before the error message when both streams
  // go to the same place.
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "%.*s%s\n", static_cast<int>(prefix.size()), prefix.data(), err.Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::servercmd
