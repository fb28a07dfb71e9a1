// Test support: the built ostrel-server started as a child process, the
// environment that points it at a test database, and a free loopback port.
#pragma once

#include <spawn.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::servercmd::testing {

using Env = std::map<std::string, std::string>;

// The master key the test server seals and opens secrets with.
inline constexpr char kTestMasterKey[] = "0123456789abcdef0123456789abcdef";

// What the server needs to use database db_name of the DATABASE_URL cluster,
// with kTestMasterKey; fails without DATABASE_URL.
Result<Env> DatabaseEnv(std::string_view db_name);

// env with the server told to listen on 127.0.0.1:port.
Env ServeOnLoopback(Env env, uint16_t port);

// Starts ostrel-server with args and exactly env (nothing is inherited, so no
// stray OSTREL_ variable of the caller changes it), its standard streams set
// up by actions. Returns the child's pid.
Result<int> SpawnServer(const std::vector<std::string>& args, const Env& env,
                        const posix_spawn_file_actions_t& actions);

// A TCP port that nothing on this host is bound to at the moment of asking,
// outside the range the kernel hands to outgoing connections.
Result<uint16_t> FreeLoopbackPort();

}  // namespace ostrel::servercmd::testing
