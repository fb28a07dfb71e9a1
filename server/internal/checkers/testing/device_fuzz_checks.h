// Properties of the device-answer readers (device_answer.h) that must hold
// for any input, shared by the bounded fuzz test and the libFuzzer target.
// Each check returns "" when the properties hold, or what went wrong.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::checkers::testing {

// bytes as a device's answer, fed to each reader whole, byte by byte and in
// uneven pieces: the same outcome every way; every failure in our words,
// a fault's byte within the answer; and, whenever a JSON decoder that
// builds the whole tree takes the answer, the same facts as reading that
// tree (out-of-range numbers, which such a decoder refuses, are ours to take).
std::string CheckMikrotikResource(std::string_view bytes);
std::string CheckMikrotikHealth(std::string_view bytes);
std::string CheckUnifiDevices(std::string_view bytes);

// All three.
std::string CheckDeviceAnswer(std::string_view bytes);

}  // namespace ostrel::checkers::testing
