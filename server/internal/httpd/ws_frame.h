// WebSocket framing for the server's side of a connection (RFC 6455, no
// extensions): the header of an outgoing frame, and an incremental decoder
// of the frames a client sends. Plain values, no IO; a decoder belongs to
// one connection and is not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::httpd {

enum class WsOpcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr uint16_t kWsCloseNormal = 1000;
inline constexpr uint16_t kWsCloseProtocolError = 1002;
inline constexpr uint16_t kWsCloseNoStatus = 1005;  // a close frame without a code; never sent
inline constexpr uint16_t kWsCloseInvalidData = 1007;
inline constexpr uint16_t kWsCloseTooBig = 1009;

// The header of one final, unmasked frame carrying payload_size bytes.
class WsFrameHeader {
 public:
  WsFrameHeader() = default;  // empty: no frame
  WsFrameHeader(WsOpcode opcode, uint64_t payload_size);
  const char* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  // The frame's opcode; kContinuation for an empty header.
  WsOpcode Opcode() const { return static_cast<WsOpcode>(bytes_[0] & 0x0F); }
  std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, 10> bytes_{};
  uint8_t size_ = 0;
};

// A close frame's payload: the code, then as much of reason as fits a
// control frame (cut on a character boundary).
std::string WsClosePayload(uint16_t code, std::string_view reason);

// One thing the decoder found in the client's bytes.
struct WsEvent {
  enum class Kind { kMessage, kPing, kPong, kClose };
  Kind kind;
  std::string payload;  // the message, the ping or pong data, or the close reason
  bool binary = false;  // kMessage: sent as binary rather than text
  uint16_t code = 0;    // kClose: the peer's code, kWsCloseNoStatus when it gave none
};

// A protocol fault: the connection closes with code. code 0: none.
struct WsFault {
  uint16_t code = 0;
  std::string_view reason;
  explicit operator bool() const { return code != 0; }
};

// Decodes the client's frames from bytes in any pieces: whole messages
// (fragments joined), pings, pongs and the close.
class WsDecoder {
 public:
  // A message larger than message_limit bytes is a fault (1009).
  explicit WsDecoder(size_t message_limit) : limit_(message_limit) {}

  // Appends to events what bytes complete. After a fault or a close
  // nothing more is decoded, and the fault is returned again.
  WsFault Feed(std::string_view bytes, std::vector<WsEvent>& events);

 private:
  // How many header bytes the frame needs, once its first two are in.
  size_t HeaderSize() const;

  WsFault StartFrame();

  WsFault EndFrame(std::vector<WsEvent>& events);

  void Unmask(std::string& to, std::string_view from);

  size_t limit_;
  std::array<uint8_t, 14> header_{};
  size_t header_len_ = 0;
  bool in_payload_ = false;
  bool stopped_ = false;  // a fault or the close was found
  WsFault fault_;
  // The frame being read:
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint64_t left_ = 0;  // payload bytes still to come
  std::array<uint8_t, 4> mask_{};
  size_t mask_pos_ = 0;
  std::string control_;  // a control frame's payload
  // The message being assembled across its fragments:
  bool in_message_ = false;
  bool binary_ = false;
  std::string message_;
};

}  // namespace ostrel::httpd
