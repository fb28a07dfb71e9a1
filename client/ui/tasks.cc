#include "client/ui/tasks.h"

#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#include "client/ui/ui_queue.h"

namespace ostrel::ui {

TaskGroup::TaskGroup() : root_(Context::Background().WithCancel()) {}

TaskGroup::~TaskGroup() { StopAndJoin(); }

bool TaskGroup::Start(std::function<void(const Context&)> fn) {
  std::vector<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto task = std::make_unique<Task>();
    const Context ctx = root_.WithCancel();
    task->thread = std::thread([done = task->done, ctx, fn = std::move(fn)] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: background task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "Error: background task failed\n");
      }
      done->store(true);
      // Whatever the task changed is drawn now, also when no setter it
      // called woke the window.
      Wake();
    });
    tasks_.push_back(std::move(task));
  }
  // Reaped outside the lock: joining a finished thread is quick but not free.
  for (auto& t : finished) t->thread.join();
  return true;
}

void TaskGroup::StopAndJoin() {
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(tasks_);
  }
  root_.Cancel();
  const auto self = std::this_thread::get_id();
  for (auto& t : all) {
    if (t->thread.get_id() == self) {
      t->thread.detach();  // the caller itself; it ends when it returns
    } else if (t->thread.joinable()) {
      t->thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->done->load() ? 0 : 1;
  return n;
}

}  // namespace ostrel::ui
