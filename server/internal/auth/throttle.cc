/*
 * Slows password guessing in two ways: it refuses a client address that has used up its attempts,
 * and delays repeated attempts on one user name. For a name, Admit counts the attempt and returns
 * a Turn; the caller waits on it, checks the password and reports a success, and destroying the
 * Turn frees its place. Both classes guard their maps with a mutex and read time through Now, so a
 * supplied clock drives expiry.
 */
#include "server/internal/auth/throttle.h"

#include <algorithm>

namespace ostrel::auth {

namespace {

constexpr auto kAccountQuiet = std::chrono::seconds(900);
constexpr auto kBaseDelay = std::chrono::milliseconds(200);

}  // namespace

IPThrottler::IPThrottler(int limit, std::chrono::nanoseconds window, ClockFn clock,
                         std::chrono::nanoseconds cleanup_every)
    : limit_(limit <= 0 ? 30 : limit),
      window_(window <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(60) : window),
      clock_(std::move(clock)) {
  if (cleanup_every > std::chrono::nanoseconds::zero()) {
    // The local mutex guards nothing; wait_for needs a lock. The predicate stays false, so the
    // wait ends on the interval or on a stop request. The task uses this, so the destructor joins
    // it before the members go.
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
  // limit_ is at least 1, so a new key is admitted below and leaves no empty queue behind.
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
  std::erase_if(entries_, [&](const auto& e) { return e.second.waiting == 0 && now - e.second.last > kAccountQuiet; });
}

const Error& ErrThrottleStopped() {
  static const Error e = Error::New("throttle stopped");
  return e;
}

std::optional<AccountThrottler::Turn> AccountThrottler::Admit(std::string_view name) {
  auto now = Now();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  Entry& e = it->second;
  if (e.failures > 0 && now - e.last > kAccountQuiet) e.failures = 0;
  ++e.failures;
  e.last = now;
  const int n = e.failures;
  if (n <= 2) return Turn(nullptr, {}, std::chrono::milliseconds(0));
  // The third attempt waits 200 ms, the fourth 400 ms, the seventh 200 * 16 = 3200 ms. From the
  // eighth on the cap applies directly, which also keeps the shift small however large n grows.
  const auto delay = n >= 8 ? kLongestAccountDelay : std::min(kLongestAccountDelay, kBaseDelay * (1 << (n - 3)));
  // The attempt is already counted here, so refused ones still lengthen the delay and keep the
  // name from going quiet.
  if (e.waiting >= kWaitingPerName || waiting_ >= kWaitingInAll) return std::nullopt;
  ++e.waiting;
  ++waiting_;
  // Moving the Turn into the optional clears the temporary's owner_; otherwise its destructor
  // would call Leave while mu_ is still held.
  return Turn(this, it->first, delay);
}

void AccountThrottler::Leave(const std::string& name) {
  std::lock_guard lock(mu_);
  --waiting_;
  auto it = entries_.find(name);
  if (it == entries_.end()) return;  // cannot happen: entries with places are kept
  // failures is 0 here only after a success, so the entry has nothing left to remember.
  if (--it->second.waiting == 0 && it->second.failures == 0) entries_.erase(it);
}

AccountThrottler::Turn::~Turn() {
  if (owner_ != nullptr) owner_->Leave(name_);
}

Error AccountThrottler::Turn::Wait(const Context& ctx) const {
  if (delay_ <= std::chrono::milliseconds::zero()) return {};
  Context waiting = ctx.WithTimeout(delay_);
  // An attempt without a place waits nothing, so owner_ is set here.
  std::unique_lock lock(owner_->mu_);
  if (ostrel::Wait(waiting, lock, owner_->stop_cv_, [&] { return owner_->stopped_; })) return ErrThrottleStopped();
  // The timeout of the derived context is the normal end of the delay, so only the caller's ctx is
  // tested for an interruption.
  if (ctx.Done()) return Error::Wrap("throttle interrupted", ctx.Err());
  return {};
}

void AccountThrottler::StopWaiting() {
  std::lock_guard lock(mu_);
  // Set under mu_, so a waiter cannot test stopped_, miss the notification and then block.
  stopped_ = true;
  stop_cv_.notify_all();
}

void AccountThrottler::RecordSuccess(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  // Attempts still holding a place keep the entry until they leave.
  if (it->second.waiting > 0) {
    it->second.failures = 0;
  } else {
    entries_.erase(it);
  }
}

size_t AccountThrottler::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int AccountThrottler::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace ostrel::auth
