// A bounded multi-producer, multi-consumer queue whose senders never block.
//
// TryPush refuses when the queue is full or closed; Pop waits for an item, the
// queue's closing, or the context's end. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/pkg/runtime/context.h"

namespace ostrel {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when full or closed; never waits.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room until ctx ends or the queue closes; false if it did not fit.
  bool Push(T item, const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!Wait(ctx, lock, cv_room_, [&] { return closed_ || items_.size() < capacity_; }) || closed_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_one();
    return true;
  }

  // The next item, or nothing once the queue is closed and drained or ctx ends.
  std::optional<T> Pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!Wait(ctx, lock, cv_, [&] { return closed_ || !items_.empty(); }) || items_.empty() || ctx.Done()) {
      return std::nullopt;
    }
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_room_.notify_one();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_room_.notify_one();
    return item;
  }

  // Refuses new items and wakes every waiter; queued items can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    cv_room_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable_any cv_, cv_room_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace ostrel
