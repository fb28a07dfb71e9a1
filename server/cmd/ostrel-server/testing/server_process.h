// Test support: the built ostrel-server started as a child process, and a
// free loopback port to give it.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::servercmd::testing {

using Env = std::map<std::string, std::string>;

// Starts ostrel-server with args and exactly env (nothing is inherited, so no
// stray OSTREL_ variable of the caller changes it), its standard streams set
// up by actions. Returns the child's pid.
Result<int> SpawnServer(const std::vector<std::string>& args, const Env& env,
                        const posix_spawn_file_actions_t& actions);

// A loopback TCP port nothing listens on at the moment of asking.
Result<uint16_t> FreeLoopbackPort();

}  // namespace ostrel::servercmd::testing
