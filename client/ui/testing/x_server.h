// Test support: programs run in a throwaway X server (Xvfb, Mesa's software
// OpenGL) for the tests that drive a real window. Needs Xvfb and xauth.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ostrel::ui::testing {

// Environment entries (name, value) that replace this process's own.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// The command line that runs command in an X server of its own
// (one 1280x800 screen, 24 bit).
std::vector<std::string> XServerCommand(const std::vector<std::string>& command);

// Runs command as XServerCommand does, with this process's environment in
// which env replaces the entries of the same names, and leak checking off
// unless env sets ASAN_OPTIONS; waits for it to end. Returns its exit status,
// 128 + the signal that ended it, or -1 when it could not be started.
int RunInXServer(const std::vector<std::string>& command, const EnvOverrides& env = {});

}  // namespace ostrel::ui::testing
