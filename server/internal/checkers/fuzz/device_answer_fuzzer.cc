// libFuzzer target for the device-answer readers; see CMakeLists.txt here.
#include "core/pkg/runtime/testing/fuzz.h"
#include "server/internal/checkers/testing/device_fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return ostrel::testing::FuzzOne(ostrel::checkers::testing::CheckDeviceAnswer, data, size);
}
