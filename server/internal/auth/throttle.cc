#include "server/internal/auth/throttle.h"

#include <algorithm>

namespace ostrel::auth {

namespace {

constexpr auto kAccountQuiet = std::chrono::seconds(900);
constexpr auto kBaseDelay = std::chrono::milliseconds(200);
constexpr auto kMaxDelay = std::chrono::milliseconds(5000);

}  // namespace

IPThrottler::IPThrottler(int limit, std::chrono::nanoseconds window, ClockFn clock,
                         std::chrono::nanoseconds cleanup_every)
    : limit_(limit <= 0 ? 30 : limit),
      window_(window <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(60) : window),
      clock_(std::move(clock)) {
  if (cleanup_every > std::chrono::nanoseconds::zero()) {
    cleaner_ = std::jthread([this, cleanup_every](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lock(m);
      while (!stop.stop_requested()) {
        stop_cv_.wait_for(lock, stop, cleanup_every, [] { return false; });
        if (stop.stop_requested()) break;
        Cleanup();
      }
    });
  }
}

IPThrottler::~IPThrottler() {
  cleaner_.request_stop();
  if (cleaner_.joinable()) cleaner_.join();
}

bool IPThrottler::Allow(std::string_view key) {
  if (key.empty()) return true;
  auto now = Now();
  std::lock_guard lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end()) it = attempts_.emplace(std::string(key), std::deque<SteadyClock::time_point>{}).first;
  auto& times = it->second;
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (static_cast<int>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void IPThrottler::Cleanup() {
  auto now = Now();
  std::lock_guard lock(mu_);
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - window_) times.pop_front();
    it = times.empty() ? attempts_.erase(it) : std::next(it);
  }
}

size_t IPThrottler::Size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

AccountThrottler::AccountThrottler(ClockFn clock) : clock_(std::move(clock)) { last_prune_ = Now(); }

void AccountThrottler::PruneLocked(SteadyClock::time_point now) {
  // Entries quiet for 15 minutes count as none; dropping them keeps names
  // that never sign in successfully from piling up.
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.last > kAccountQuiet; });
}

std::chrono::milliseconds AccountThrottler::RecordFailure(std::string_view name) {
  auto now = Now();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  Entry& e = it->second;
  if (e.failures > 0 && now - e.last > kAccountQuiet) e.failures = 0;
  ++e.failures;
  e.last = now;
  int n = e.failures;
  if (n <= 2) return std::chrono::milliseconds(0);
  if (n >= 8) return kMaxDelay;
  return std::min(kMaxDelay, kBaseDelay * (1 << (n - 3)));
}

void AccountThrottler::RecordSuccess(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

size_t AccountThrottler::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Error ApplyThrottle(const Context& ctx, std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return {};
  if (Error err = ctx.SleepFor(delay)) return Error::Wrap("throttle interrupted", err);
  return {};
}

}  // namespace ostrel::auth
