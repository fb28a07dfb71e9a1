// Test helpers for the sample-list views: a fixed local zone and clock.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ostrel::views::testing {

// Sets TZ for the test's lifetime and restores it afterwards, since every
// test of the binary shares the process environment.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Three and a half hours east of UTC: 2026-03-04 22:40:00 UTC is already
// 2026-03-05 02:10:00 locally, so a UTC rendering shows the wrong date.
inline constexpr char kTestZone[] = "XST-03:30";
inline std::chrono::system_clock::time_point TestNow() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 4} + hours{22} + minutes{40};
}

}  // namespace ostrel::views::testing
