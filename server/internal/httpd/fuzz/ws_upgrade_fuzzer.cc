// libFuzzer target for the WebSocket upgrade checks; see CMakeLists.txt here
// for how to build and run it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server/internal/httpd/testing/ws_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = ostrel::httpd::testing::CheckWsUpgrade({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
