/*
 * Builds a command line and an environment, runs the command through the X server script, and
 * turns the way it ended into one number, as a shell does.
 */
#include "client/ui/testing/x_server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace ostrel::ui::testing {

std::vector<std::string> XServerCommand(const std::vector<std::string>& command) {
  std::vector<std::string> args = {"sh", OSTREL_X_RUN_SCRIPT};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

int RunInXServer(const std::vector<std::string>& command, const EnvOverrides& env) {
  EnvOverrides set = env;
  // Looks at set by reference, so the ASAN_OPTIONS entry added below also counts as named and the
  // inherited one is left out.
  const auto named = [&set](const std::string& name) {
    return std::any_of(set.begin(), set.end(), [&name](const auto& kv) { return kv.first == name; });
  };
  // Mesa's driver keeps allocations that leak checking cannot attribute.
  if (!named("ASAN_OPTIONS")) set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  std::vector<std::string> env_s;
  for (const auto& [name, value] : set) env_s.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // Inherited entries are compared by the part before the equals sign, so each overridden name
    // appears with its new value only.
    if (!named(v.substr(0, v.find('=')))) env_s.push_back(v);
  }
  std::vector<std::string> args = XServerCommand(command);
  std::vector<char*> argv, envp;
  // argv and envp point into args and env_s, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by signal 9 gives 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace ostrel::ui::testing
