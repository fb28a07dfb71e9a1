// A bounded fuzz run over the WebSocket parsers: valid client frames and
// upgrade requests, mutated and cut at random from a fixed seed, must keep
// the properties of testing/ws_fuzz_checks.h. Longer runs: the libFuzzer
// targets in fuzz/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/runtime/testing/fuzz.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/testing/test_client.h"
#include "server/internal/httpd/testing/ws_fuzz_checks.h"

namespace ostrel::httpd {
namespace {

using ostrel::testing::Mutator;
using testing::ClientFrame;

// Both tests make this many mutated inputs after checking their seeds.
constexpr int kRuns = 20000;

TEST(WsFuzz, FramesKeepTheirProperties) {
  // The reason is a separate literal because b is a hex digit: written together, the escape \xE8
  // would swallow it. The two bytes are 0x03E8, code 1000.
  const std::string close_payload = std::string("\x03\xE8", 2) + "bye";
  // Some seeds are frames the decoder rejects, such as the unmasked one and those with an overlong
  // length. The check is about properties that hold for bad input too, not about acceptance.
  std::vector<std::string> seeds = {
      ClientFrame(0x81, "hello"),
      ClientFrame(0x82, std::string("\x00\xFF\x80", 3)),
      ClientFrame(0x81, std::string(150, 'x')),
      ClientFrame(0x01, "he") + ClientFrame(0x89, "p") + ClientFrame(0x80, "llo"),
      ClientFrame(0x01, "\xC3") + ClientFrame(0x80, "\xA9"),
      ClientFrame(0x89, std::string(125, 'p')) + ClientFrame(0x8A, "q"),
      ClientFrame(0x88, close_payload) + ClientFrame(0x81, "late"),
      ClientFrame(0x88, ""),
      ClientFrame(0x81, "short", true, 2),
      ClientFrame(0x81, "x", true, 8),
      ClientFrame(0x81, "unmasked", false),
  };
  // Bytes that steer the parser: 0x7E and 0x7F announce a longer length, 0x80 is the mask or final
  // bit, 0x88 starts a close, and eight 0xFF can fill a 64-bit length.
  const std::vector<std::string> tokens = {std::string(1, '\x7E'), std::string(1, '\x7F'), std::string(1, '\x80'),
                                           std::string(1, '\x88'), std::string(1, '\x00'), std::string(8, '\xFF'),
                                           ClientFrame(0x89, "")};
  // The unchanged seeds go first, so that a failure in the loop below can be put down to a
  // mutation.
  for (const auto& s : seeds) ASSERT_EQ(testing::CheckWsFrames(s), "") << HexLower(s);
  Mutator m(seeds, tokens, 20261217);
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = m.Next();
    const std::string problem = testing::CheckWsFrames(input);
    // Stops at the first bad input and prints it in hex, since raw frame bytes may not be
    // printable; the hex can be turned into a seed.
    ASSERT_EQ(problem, "") << "run " << i << ", input " << HexLower(input);
  }
}

TEST(WsFuzz, UpgradeRequestsKeepTheirProperties) {
  const std::string head = "GET /ws HTTP/1.1\r\nHost: h\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  // The first three are well-formed upgrades, with token lists and a repeated Connection header
  // among them. The other four have a repeated key, a repeated version, a POST and HTTP/1.0, which
  // AnswerWsUpgrade refuses.
  std::vector<std::string> seeds = {
      head + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + version + "\r\n",
      head + "Upgrade: h2c, websocket\r\nConnection: keep-alive, Upgrade\r\n" + key + version + "\r\n",
      head + "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n" + key + version + "\r\n",
      head + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + key + version + "\r\n",
      head + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key + version + version + "\r\n",
      "POST /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + version + "\r\n",
      "GET /ws HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + key + version + "\r\n",
  };
  // Separators and whole header lines let a mutation lengthen a token list or repeat a header,
  // which random bytes would seldom do.
  const std::vector<std::string> tokens = {
      "\r\n", ", ",    "websocket", "Upgrade: ", "Connection: ", "upgrade",
      key,    version, "8",         "  ",        "\t",           "AAAAAAAAAAAAAAAAAAAAAA=="};
  for (const auto& s : seeds) ASSERT_EQ(testing::CheckWsUpgrade(s), "") << s;
  Mutator m(seeds, tokens, 17122026);
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = m.Next();
    const std::string problem = testing::CheckWsUpgrade(input);
    ASSERT_EQ(problem, "") << "run " << i << ", input " << HexLower(input);
  }
}

}  // namespace
}  // namespace ostrel::httpd
