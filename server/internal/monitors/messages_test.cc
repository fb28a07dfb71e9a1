#include "server/internal/monitors/messages.h"

#include <gtest/gtest.h>

namespace ostrel::monitors {
namespace {

const Time kUtc = Time::FromUnix(1700000000, 987654321, 0);
const Time kKolkata = Time::FromUnix(1700000000, 987654321, 19800);

TEST(Messages, HeartbeatKeysSortedAndEscaped) {
  HeartbeatMessage m{.monitor_id = 12,
                     .status = "down",
                     .latency_ms = 2147483647,
                     .msg = "got <b> & more",
                     .timestamp = kUtc,
                     .details = json::Value::parse(R"({"z":1,"a":"x>y"})")};
  EXPECT_EQ(EncodeHeartbeat(m),
            R"({"details":{"a":"x\u003ey","z":1},"latency_ms":2147483647,"monitor_id":12,)"
            R"("msg":"got \u003cb\u003e \u0026 more","status":"down","timestamp":"2023-11-14T22:13:20Z",)"
            R"("type":"heartbeat"})");
}

TEST(Messages, HeartbeatDetailsOnlyForAnObject) {
  HeartbeatMessage m{.monitor_id = 1, .status = "up", .timestamp = kKolkata};
  const std::string tail =
      R"("latency_ms":0,"monitor_id":1,"msg":"","status":"up","timestamp":"2023-11-15T03:43:20+05:30",)"
      R"("type":"heartbeat"})";
  EXPECT_EQ(EncodeHeartbeat(m), "{" + tail);
  m.details = json::Value::object();
  EXPECT_EQ(EncodeHeartbeat(m), R"({"details":{},)" + tail);
}

TEST(Messages, TransitionAndPayload) {
  TransitionMessage m{.monitor_id = 3,
                      .health = "down",
                      .transition = "incident_opened",
                      .reason = "status 500 <html>",
                      .occurred_at = kUtc};
  const std::string body = R"("health":"down","monitor_id":3,"occurred_at":"2023-11-14T22:13:20Z",)"
                           R"("reason":"status 500 \u003chtml\u003e","transition":"incident_opened")";
  EXPECT_EQ(EncodeTransition(m), "{" + body + R"(,"type":"transition"})");
  EXPECT_EQ(EncodeTransitionPayload(m), "{" + body + "}");
}

}  // namespace
}  // namespace ostrel::monitors
