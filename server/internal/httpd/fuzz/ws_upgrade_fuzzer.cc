// libFuzzer target for the WebSocket upgrade checks; see CMakeLists.txt here
// for how to build and run it.
#include "core/pkg/runtime/testing/fuzz.h"
#include "server/internal/httpd/testing/ws_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrel::testing::FuzzOne(ostrel::httpd::testing::CheckWsUpgrade, data, size);
}
