// libFuzzer target for the bounding of details; see CMakeLists.txt here for
// how to build and run it.
#include "core/pkg/runtime/testing/fuzz.h"
#include "server/internal/monitors/testing/details_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrel::testing::FuzzOne(ostrel::monitors::testing::CheckBoundedDetailsBytes, data, size);
}
