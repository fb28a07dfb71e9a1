#include "client/widgets/heartbeat.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/pkg/runtime/text.h"

namespace ostrel::widgets {
namespace {

// How the server's probes word a check that never heard from its target:
// refused or failed connections, time-outs, names that did not resolve,
// destinations the probe policy blocks, pings without an echo.
constexpr std::array<std::string_view, 11> kNoAnswerWords = {
    "connect",  "timeout",     "timed out",  "time limit", "deadline exceeded", "resolv", "unreachable",
    "no route", "no response", "echo reply", "blocked"};

// The lower-cased message without its double-quoted parts (a keyword, a
// banner or a host name as the user typed them).
std::string OwnWords(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (quoted && c == '\\') {
      ++i;  // an escaped character stays inside the quotes
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) out += c;
  }
  return ToLower(out);
}

}  // namespace

bool GotNoResponse(const HeartbeatData& hb) {
  if (hb.status == "up") return false;
  const std::string words = OwnWords(hb.message);
  return std::any_of(kNoAnswerWords.begin(), kNoAnswerWords.end(),
                     [&](std::string_view w) { return Contains(words, w); });
}

std::string LatencyText(const HeartbeatData& hb, std::string_view word, std::string_view unit) {
  if (!GotNoResponse(hb)) return fmt::format("{}: {}{}", word, hb.latency_ms, unit);
  if (hb.latency_ms <= 0) return "no response";
  return fmt::format("no response after {}{}", hb.latency_ms, unit);
}

}  // namespace ostrel::widgets
