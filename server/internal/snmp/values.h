// Reading decoded SNMP values and version settings loosely, as device
// checks need: every function gives a usable answer for every input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/snmp/packet.h"

namespace ostrel::snmp {

inline constexpr int kVersion1 = 0;
inline constexpr int kVersion2c = 1;
inline constexpr int kVersion3 = 3;

// "1"/"v1" give 0, "3"/"v3" give 3, anything else (2c, empty, unknown) 1;
// trimmed and case-insensitive.
int ParseSNMPVersion(std::string_view text);

// Text trimmed of blanks; numbers in decimal; none gives "".
std::string ExtractString(const Value& v);
// Integers as they are (a Counter64 above the int64 maximum gives the
// maximum); text read as a decimal integer; anything unreadable 0.
int64_t ExtractInt64(const Value& v);
// A decimal number ("7", "-2.5", ".5", "1e3"): no blanks, hex forms, "inf"
// or "nan"; nullopt otherwise, and for a value too large to be finite.
std::optional<double> ParseDecimal(std::string_view s);

// Integers as they are; text read as a decimal number after dropping one
// trailing "%" ("7 %" gives 7); anything unreadable or not finite 0.
double ExtractFloat64(const Value& v);

}  // namespace ostrel::snmp
