// Test support: the UI thread's side of a test that drives models whose
// background work posts its results to the UI thread.
#pragma once

#include <chrono>
#include <functional>

namespace ostrel::ui::testing {

// Runs the tasks posted to the UI thread (see ui_queue.h), on the calling
// thread, until cond holds or limit passes; whether cond holds at the end.
bool RunTasksUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace ostrel::ui::testing
