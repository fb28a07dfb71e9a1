/*
 * Keeps one process-wide queue of functions, with its waker and UI thread id, behind a single
 * mutex. Posting appends under the lock and then wakes the loop; draining takes the whole batch
 * and runs it unlocked.
 */
#include "client/ui/ui_queue.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ostrel::ui {
namespace {

struct Queue {
  std::mutex mu;  // guards the fields below
  std::deque<std::function<void()>> posted;
  std::function<void()> waker;
  std::thread::id ui_thread;
};

// Never destroyed: tasks may still post while the process exits.
Queue* const g_queue = new Queue;

Queue& TheQueue() { return *g_queue; }

}  // namespace

void Wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(TheQueue().mu);
    // Copied so that it is called after the lock is released: the mutex is not recursive, and a
    // waker that used this queue would deadlock.
    waker = TheQueue().waker;
  }
  if (waker) waker();
}

void PostToUi(std::function<void()> fn) {
  {
    std::lock_guard lock(TheQueue().mu);
    TheQueue().posted.push_back(std::move(fn));
  }
  Wake();
}

size_t RunPostedTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(TheQueue().mu);
    batch.swap(TheQueue().posted);
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
  return batch.size();
}

void InstallWaker(std::function<void()> waker) {
  std::lock_guard lock(TheQueue().mu);
  // Read before the move below empties waker. A default id matches no running thread.
  TheQueue().ui_thread = waker ? std::this_thread::get_id() : std::thread::id();
  TheQueue().waker = std::move(waker);
}

bool OnUiThread() {
  std::lock_guard lock(TheQueue().mu);
  return TheQueue().ui_thread == std::this_thread::get_id();
}

}  // namespace ostrel::ui
