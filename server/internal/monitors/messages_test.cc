/*
 * Compares encoded heartbeats, transitions and journal payloads with exact JSON text, so a change
 * in key order, escaping or time format fails here. One case goes over the size limit instead: it
 * parses the shortened message and reads the warning through a default logger swapped in for the
 * call. That logger is shared by the whole process, so the case puts the old one back before it
 * asserts anything.
 */
#include "server/internal/monitors/messages.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "server/internal/logging/json_handler.h"
#include "server/internal/monitors/bounded_result.h"

namespace ostrel::monitors {
namespace {

// Both constants are the same instant, at offsets of 0 and 19800 seconds (5 h 30 min). The
// fraction is nearly a full second, so rounding instead of cutting would show as :21 in place of
// :20.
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
  // Details left unset are null and get no key, while the zero latency and the empty msg are still
  // written.
  HeartbeatMessage m{.monitor_id = 1, .status = "up", .timestamp = kKolkata};
  const std::string tail =
      R"("latency_ms":0,"monitor_id":1,"msg":"","status":"up","timestamp":"2023-11-15T03:43:20+05:30",)"
      R"("type":"heartbeat"})";
  EXPECT_EQ(EncodeHeartbeat(m), "{" + tail);
  m.details = json::Value::object();
  EXPECT_EQ(EncodeHeartbeat(m), R"({"details":{},)" + tail);
}

// The last guard, for details that did not pass BoundResult: clients end
// their stream on a longer message, so they get the beat without details.
TEST(Messages, HeartbeatOverTheClientsLimitGoesWithoutDetails) {
  std::mutex mu;
  std::vector<std::string> lines;
  const auto saved = logging::Default();
  // The sink takes everything from debug level up, so the count of lines below would also reveal
  // an unexpected extra one.
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<logging::JsonHandler>(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      logging::Level::kDebug)));
  json::Value names = json::Value::array();
  // Each name takes at least 22 bytes with quotes and comma, so one list alone is over 33000
  // bytes.
  for (int i = 0; i < 1500; ++i) names.push_back("name-" + std::to_string(i) + ".example.test");
  const HeartbeatMessage big{.monitor_id = 77,
                             .status = "up",
                             .latency_ms = 5,
                             .msg = std::string(40000, '&'),
                             .timestamp = kUtc,
                             .details = {{"cert", {{"dns_names", names}}}, {"dns_names", names}}};
  const std::string text = EncodeHeartbeat(big);
  // The sink refers to local variables, and a failed ASSERT returns at once, so restoring any
  // later could leave the logger with dangling references.
  logging::SetDefault(saved);

  EXPECT_LE(text.size(), kMaxLiveMessageBytes);
  const json::Value sent = json::Value::parse(text);
  EXPECT_FALSE(sent.contains("details"));
  // 509 characters and three dots make 512. Parsing has turned the escapes back into '&'.
  EXPECT_EQ(sent["msg"], std::string(509, '&') + "...");
  EXPECT_EQ(sent["monitor_id"], 77);
  EXPECT_EQ(sent["type"], "heartbeat");
  ASSERT_EQ(lines.size(), 1u);
  const json::Value line = json::Value::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["monitor_id"], 77);

  // A message of exactly the limit is sent as it is, details and all.
  HeartbeatMessage fits{.monitor_id = 1, .status = "up", .timestamp = kUtc, .details = json::Value::object()};
  // The size with an empty msg is what the rest of the message takes, and each 'x' adds exactly
  // one byte, so the total lands on the limit.
  fits.msg = std::string(kMaxLiveMessageBytes - EncodeHeartbeat(fits).size(), 'x');
  EXPECT_EQ(EncodeHeartbeat(fits).size(), kMaxLiveMessageBytes);
  EXPECT_TRUE(json::Value::parse(EncodeHeartbeat(fits)).contains("details"));
}

TEST(Messages, TransitionAndPayload) {
  TransitionMessage m{.monitor_id = 3,
                      .health = "down",
                      .transition = "incident_opened",
                      .reason = "status 500 <html>",
                      .occurred_at = kUtc};
  const std::string body = R"("health":"down","monitor_id":3,"occurred_at":"2023-11-14T22:13:20Z",)"
                           R"("reason":"status 500 \u003chtml\u003e","transition":"incident_opened")";
  // "type" sorts after every payload key, so the live message is the payload with one more member
  // at its end.
  EXPECT_EQ(EncodeTransition(m), "{" + body + R"(,"type":"transition"})");
  EXPECT_EQ(EncodeTransitionPayload(m), "{" + body + "}");
}

}  // namespace
}  // namespace ostrel::monitors
