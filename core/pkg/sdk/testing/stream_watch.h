// Test support: a client's event stream run on a thread of its own, keeping
// every message it hands over, for tests that watch live events arrive.
//
//   StreamWatch watch(client);
//   ... make the server send ...
//   EXPECT_FALSE(watch.Heartbeats(monitor_id).empty());
//   EXPECT_TRUE(watch.Stop().Is(ErrCanceled()));
//
// The queries are thread-safe; one test thread stops it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/json.h"
#include "core/pkg/sdk/client.h"

namespace ostrel::sdk::testing {

class StreamWatch {
 public:
  // Streams from client (which must outlive the watch) for at most two
  // minutes.
  explicit StreamWatch(Client& client);
  ~StreamWatch();
  StreamWatch(const StreamWatch&) = delete;
  StreamWatch& operator=(const StreamWatch&) = delete;

  // Ends the stream; why it ended.
  Error Stop();
  // Whether the stream ended by itself or by Stop.
  bool Ended() const { return ended_; }

  std::vector<std::string> Messages() const;
  // The "heartbeat" messages of the monitor received so far, parsed.
  std::vector<json::Value> Heartbeats(int64_t monitor_id) const;

 private:
  Context ctx_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
  Error end_;                          // written by the thread before ended_
  std::atomic<bool> ended_ = false;
};

}  // namespace ostrel::sdk::testing
