/*
 * Feeds hand-built bytes to the frame decoder, the header writer and the close-payload builder,
 * and compares what comes out with literal text. The decoder cases sit in one table, and each runs
 * through a new decoder twice, once whole and once a byte at a time, with one expected result for
 * both. Describe turns the events and the fault into a single string, so one comparison covers
 * order, kind, payload and fault code.
 */
#include "server/internal/httpd/ws_frame.h"

#include <gtest/gtest.h>

#include "server/internal/httpd/testing/test_client.h"

namespace ostrel::httpd {
namespace {

using testing::ClientFrame;

// The code goes first, high byte before low: 1001 is 0x03E9, so the payload starts with 03 E9. The
// first frame byte 0x88 is the final-fragment bit 0x80 plus opcode 8.
std::string Close(uint16_t code, std::string_view reason) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return ClientFrame(0x88, p + std::string(reason));
}

// What a feed produced, as one comparable line per event and the fault.
std::string Describe(const std::vector<WsEvent>& events, WsFault fault) {
  std::string out;
  for (const auto& e : events) {
    // Indexed by the enumerator's value, so the names must stay in the order of WsEvent::Kind.
    const char* kinds[] = {"message", "ping", "pong", "close"};
    out += kinds[static_cast<int>(e.kind)];
    if (e.binary) out += "(binary)";
    if (e.kind == WsEvent::Kind::kClose) out += " " + std::to_string(e.code);
    // A payload of up to 40 bytes is printed as it is; a longer one only by its size, so 300 bytes
    // read "[300 bytes]".
    out += " [" + (e.payload.size() > 40 ? std::to_string(e.payload.size()) + " bytes" : e.payload) + "]\n";
  }
  if (fault) out += "fault " + std::to_string(fault.code) + "\n";
  return out;
}

std::string FeedWhole(std::string_view bytes, size_t limit) {
  WsDecoder d(limit);
  std::vector<WsEvent> events;
  WsFault f = d.Feed(bytes, events);
  return Describe(events, f);
}

std::string FeedByteByByte(std::string_view bytes, size_t limit) {
  WsDecoder d(limit);
  std::vector<WsEvent> events;
  WsFault f;
  // Each call overwrites f, so a fault in the middle of the input shows up at the end only because
  // the decoder returns it again for the bytes that follow.
  for (char c : bytes) f = d.Feed(std::string_view(&c, 1), events);
  // The loop makes no call for empty input; this one matches the single call of FeedWhole.
  if (bytes.empty()) f = d.Feed({}, events);
  return Describe(events, f);
}

TEST(WsFrame, HeaderLengthForms) {
  struct Case {
    uint64_t size;
    std::string header;
  };
  // The sizes stand on both sides of each change of form: up to 125 fits in the second byte, 126
  // to 65535 takes the marker 0x7E and two bytes, and 65536 takes 0x7F and eight. Headers with
  // zero bytes pass an explicit size, because a plain literal would end at the first zero.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(WsFrameHeader(WsOpcode::kText, c.size).View(), c.header) << c.size;
  EXPECT_EQ(WsFrameHeader(WsOpcode::kPong, 3).View(), "\x8A\x03");
}

TEST(WsFrame, ClosePayloadKeepsCharactersWhole) {
  EXPECT_EQ(WsClosePayload(1008, "slow"), "\x03\xF0slow");
  // 61 two-byte characters: 122 bytes fit, the 62nd would be cut in half.
  std::string reason;
  for (int i = 0; i < 62; ++i) reason += "\xC3\xA9";
  const std::string p = WsClosePayload(1000, reason);
  // A control frame carries at most 125 bytes. Two go to the code, which leaves 123, an odd
  // number, so one byte stays unused rather than holding half a character.
  EXPECT_EQ(p.size(), 2u + 122u);
  EXPECT_EQ(p.substr(2), reason.substr(0, 122));
}

TEST(WsFrame, DecodesWholeAndSplit) {
  const std::string big(300, 'b'), huge(70000, 'h');
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
    // Used by the cases that give no limit of their own. The 70000-byte message needs a higher
    // one, and the size faults a limit of 4.
    size_t limit = 65536;
  };
  // In the first byte, 0x80 marks the final fragment and the low four bits are the opcode: 0x01
  // opens a text message, 0x80 ends it as a continuation, and 0x89 is a ping that may come
  // between. The limit counts the whole message, so fragments of 3 and 2 bytes exceed a limit of
  // 4.
  const std::vector<Case> cases = {
      {"text", ClientFrame(0x81, "hi"), "message [hi]\n"},
      {"empty text", ClientFrame(0x81, ""), "message []\n"},
      {"binary may be any bytes", ClientFrame(0x82, "\xFF\x80"), "message(binary) [\xFF\x80]\n"},
      {"two in one read", ClientFrame(0x81, "a") + ClientFrame(0x81, "b"), "message [a]\nmessage [b]\n"},
      {"16-bit length", ClientFrame(0x81, big), "message [300 bytes]\n"},
      {"64-bit length", ClientFrame(0x82, huge), "message(binary) [70000 bytes]\n", 100000},
      {"fragments with a ping between", ClientFrame(0x01, "he") + ClientFrame(0x89, "p") + ClientFrame(0x80, "llo"),
       "ping [p]\nmessage [hello]\n"},
      {"a character split across fragments", ClientFrame(0x01, "\xC3") + ClientFrame(0x80, "\xA9"),
       "message [\xC3\xA9]\n"},
      {"pong", ClientFrame(0x8A, "x"), "pong [x]\n"},
      {"close with reason", Close(1001, "bye"), "close 1001 [bye]\n"},
      {"close without code", ClientFrame(0x88, ""), "close 1005 []\n"},
      {"nothing after the close", Close(1000, "") + ClientFrame(0x81, "late"), "close 1000 []\n"},
      {"message at the limit", ClientFrame(0x81, "1234"), "message [1234]\n", 4},
      // Faults: what came before still counts.
      {"unmasked", ClientFrame(0x81, "hi", false), "fault 1002\n"},
      {"reserved bit", ClientFrame(0xC1, "hi"), "fault 1002\n"},
      {"unknown data opcode", ClientFrame(0x83, ""), "fault 1002\n"},
      {"unknown control opcode", ClientFrame(0x8B, ""), "fault 1002\n"},
      {"long ping", ClientFrame(0x89, std::string(126, 'p')), "fault 1002\n"},
      {"fragmented ping", ClientFrame(0x09, "p"), "fault 1002\n"},
      {"continuation first", ClientFrame(0x80, "x"), "fault 1002\n"},
      {"new message inside a fragmented one", ClientFrame(0x01, "a") + ClientFrame(0x81, "b"), "fault 1002\n"},
      {"length not in its shortest form", ClientFrame(0x81, "short", true, 2), "fault 1002\n"},
      {"64-bit length with the top bit", std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x00", 10) + "mask",
       "fault 1002\n"},
      {"too big", ClientFrame(0x81, "a") + ClientFrame(0x81, "12345"), "message [a]\nfault 1009\n", 4},
      {"too big across fragments", ClientFrame(0x01, "123") + ClientFrame(0x80, "45"), "fault 1009\n", 4},
      {"text not UTF-8", ClientFrame(0x81, "\xC3("), "fault 1007\n"},
      {"close of one byte", ClientFrame(0x88, "\x03"), "fault 1002\n"},
      {"close code 999", Close(999, ""), "fault 1002\n"},
      {"close code 1005 sent", Close(1005, ""), "fault 1002\n"},
      {"close reason not UTF-8", Close(1000, "\xFF"), "fault 1007\n"},
      {"nothing after a fault", ClientFrame(0x81, "hi", false) + ClientFrame(0x81, "x"), "fault 1002\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FeedWhole(c.bytes, c.limit), c.want) << c.name;
    // The same text is wanted here, so events must not depend on where the reads happen to split
    // the stream.
    EXPECT_EQ(FeedByteByByte(c.bytes, c.limit), c.want) << c.name << " (byte by byte)";
  }
}

TEST(WsFrame, FaultIsReturnedAgain) {
  WsDecoder d(100);
  std::vector<WsEvent> events;
  EXPECT_EQ(d.Feed(ClientFrame(0x81, "x", false), events).code, kWsCloseProtocolError);
  // This frame is valid by itself. It still gets the first fault's code and adds no event, which
  // shows that a decoder does not recover once it has faulted.
  EXPECT_EQ(d.Feed(ClientFrame(0x81, "x"), events).code, kWsCloseProtocolError);
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace ostrel::httpd
