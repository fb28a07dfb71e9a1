/*
 * Implements contexts as handles to a shared State, built around a stop source and an optional
 * deadline. Cancelling requests a stop on that source, which runs the callbacks registered on it:
 * links to children, the wake descriptor's write and OnCancel functions. Deadlines trigger nothing
 * by themselves; they are compared with the clock whenever Err or Remaining is called.
 */
#include "core/pkg/runtime/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

namespace ostrel {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Propagates the parent's cancellation; destroyed before source's users.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  std::mutex mu;  // guards the fields below
  std::condition_variable_any cv;
  int wake_fd = -1;
  std::optional<std::stop_callback<std::function<void()>>> wake_link;

  ~State() {
    // Resetting a link waits for its callback if that is running on another thread, so the
    // descriptor is closed only after the last write to it.
    wake_link.reset();
    parent_link.reset();
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  // A strong pointer in the callback would form a cycle, as the child owns the link that holds the
  // callback, and the child would never be freed.
  std::weak_ptr<State> weak = child;
  // With a parent already cancelled, the callback runs during this call and the child starts out
  // cancelled.
  child->parent_link.emplace(state_->source.get_token(), [weak] {
    if (auto c = weak.lock()) c->source.request_stop();
  });
  return Context(std::move(child));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child = WithCancel();
  // The earlier deadline wins. Writing it without a lock works because no other thread has the
  // child yet.
  if (!child.state_->deadline || deadline < *child.state_->deadline) child.state_->deadline = deadline;
  return child;
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

void Context::Cancel() const {
  if (state_->source.request_stop()) {
    std::lock_guard lock(state_->mu);
    state_->cv.notify_all();
  }
}

Error Context::Err() const {
  // Cancellation is tested first, so a context that is both cancelled and past its deadline
  // reports ErrCanceled.
  if (state_->source.stop_requested()) return ErrCanceled();
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

Context::Clock::duration Context::Bound(Clock::duration limit) const {
  auto left = Remaining();
  auto d = left && *left < limit ? *left : limit;
  return d > Clock::duration::zero() ? d : Clock::duration::zero();
}

int Context::BoundMs(Clock::duration limit) const {
  auto d = Bound(limit);
  // Rounding down would turn 0.4 ms into 0 and make a polling caller spin until the deadline;
  // rounding up gives 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

Error Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + Bound(d);
  std::unique_lock lock(state_->mu);
  // The predicate is always false, so spurious wakeups and notifications do not end the sleep;
  // only the time limit or a stop request does.
  state_->cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  return Err();
}

int Context::WakeFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->wake_fd < 0) {
    state_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int fd = state_->wake_fd;
    // If the context is already cancelled, this runs at once with mu held, so the callback must
    // not lock mu. Nothing here reads the counter back, so the descriptor stays readable for later
    // polls.
    state_->wake_link.emplace(state_->source.get_token(), [fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  return state_->wake_fd;
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

std::unique_ptr<Context::CancelCallback> Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<CancelCallback>(state_->source.get_token(), std::move(fn));
}

}  // namespace ostrel
