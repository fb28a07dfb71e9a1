// libFuzzer target for the bounding of details; see CMakeLists.txt here for
// how to build and run it.
#include "server/internal/httpd/testing/ws_fuzz_checks.h"  // FuzzOne
#include "server/internal/monitors/testing/details_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrel::httpd::testing::FuzzOne(ostrel::monitors::testing::CheckBoundedDetailsBytes, data, size);
}
