#include "core/pkg/sdk/testing/stream_watch.h"

#include <chrono>

namespace ostrel::sdk::testing {

StreamWatch::StreamWatch(Client& client) : ctx_(Context::Background().WithTimeout(std::chrono::minutes(2))) {
  thread_ = std::thread([this, &client] {
    end_ = client.StreamEvents(ctx_, [this](std::string_view m) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(m);
    });
    ended_ = true;
  });
}

StreamWatch::~StreamWatch() { (void)Stop(); }

Error StreamWatch::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
  return end_;
}

std::vector<std::string> StreamWatch::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<json::Value> StreamWatch::Heartbeats(int64_t monitor_id) const {
  std::vector<json::Value> out;
  for (const std::string& m : Messages()) {
    json::Value v = json::Value::parse(m, nullptr, /*allow_exceptions=*/false);
    if (v.is_object() && v.value("type", "") == "heartbeat" && v.value("monitor_id", int64_t{0}) == monitor_id)
      out.push_back(std::move(v));
  }
  return out;
}

}  // namespace ostrel::sdk::testing
