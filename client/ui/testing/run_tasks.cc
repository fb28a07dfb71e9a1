/*
 * Polls every 5 ms, running the posted tasks before testing cond so that it sees their results.
 */
#include "client/ui/testing/run_tasks.h"

#include <thread>

#include "client/ui/ui_queue.h"

namespace ostrel::ui::testing {

bool RunTasksUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    RunPostedTasks();
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last test, so cond is asked even with a limit of zero.
  return cond();
}

}  // namespace ostrel::ui::testing
