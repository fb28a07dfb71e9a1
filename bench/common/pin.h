// Pins the calling thread (and the threads it starts later) to the cores
// listed in an environment variable ("6,7"), so a bench's load generator
// can run apart from the server it measures. Header-only, for the benches.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace ostrel::bench {

// Does nothing when the variable is unset or lists no core.
inline void PinFromEnv(const char* variable) {
  const char* cpus = std::getenv(variable);
  if (cpus == nullptr) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (std::string_view rest = cpus; !rest.empty();) {
    const size_t comma = rest.find(',');
    const int cpu = std::atoi(std::string(rest.substr(0, comma)).c_str());
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
      CPU_SET(cpu, &set);
      any = true;
    }
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  if (any) sched_setaffinity(0, sizeof set, &set);
}

}  // namespace ostrel::bench
