// Background tasks owned by the window session.
//
// Every sign-in, save or check the window starts runs as a task of one
// TaskGroup. Each task gets a Context that StopAndJoin cancels, so its network
// calls end early, and StopAndJoin then waits for all of them: no task
// outlives the window. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/pkg/runtime/context.h"

namespace ostrel::ui {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();  // StopAndJoin
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a thread of its own with a context that StopAndJoin cancels.
  // An exception escaping fn is caught and reported on standard error.
  // Returns false, running nothing, once the group has stopped.
  bool Start(std::function<void(const Context&)> fn);

  // Cancels every task's context and waits for the tasks to end; later Starts
  // are refused. Called from one of the group's own tasks, it waits for all
  // the others.
  void StopAndJoin();

  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    // Shared with the thread, which may outlive this record once detached.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };

  const Context root_;
  mutable std::mutex mu_;  // guards the fields below
  std::list<std::unique_ptr<Task>> tasks_;
  bool stopped_ = false;
};

}  // namespace ostrel::ui
