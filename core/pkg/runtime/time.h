// A wall-clock instant with a zone offset, covering years 1 to 9999.
//
// std::chrono::system_clock spans only about 1677-2262, but the zero time
// (0001-01-01T00:00:00Z) is still written on the wire and certificates carry
// 9999-12-31, so instants are kept as Unix seconds plus nanoseconds. The offset
// only affects how the instant is written; comparisons ignore it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;  // the zero time
  static Time FromUnix(int64_t sec, int64_t nsec = 0, int32_t offset_s = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now();  // UTC offset; call Local() for the machine's zone

  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Local() const;  // offset of the local zone at this instant
  Time In(int32_t offset_s) const { return FromUnix(sec_, nsec_, offset_s); }

  Time Add(std::chrono::nanoseconds d) const;
  Time AddSeconds(int64_t s) const { return FromUnix(sec_ + s, nsec_, offset_); }
  // this - other, saturating at the limits of nanoseconds.
  std::chrono::nanoseconds Sub(const Time& other) const;

  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil ToCivil() const;  // in this time's offset

  // RFC 3339 with fractional seconds (trailing zeros dropped, none when whole).
  std::string Rfc3339Nano() const;
  // RFC 3339 to whole seconds (fraction truncated).
  std::string Rfc3339() const;
  // "2006-01-02 15:04:05 UTC" style, converted to UTC.
  std::string UtcDateTime() const;

  // Parses RFC 3339 ("T" separator, optional fraction, "Z" or +hh:mm).
  static Result<Time> ParseRfc3339(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Local zone offset in seconds at the given Unix time.
int32_t LocalOffsetAt(int64_t unix_sec);

}  // namespace ostrel
