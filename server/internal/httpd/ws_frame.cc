/*
 * Builds the headers and close payloads of outgoing WebSocket frames, and decodes incoming ones.
 * Feed is a state machine that can pause at any byte: it gathers a header, lets StartFrame check
 * it and set up the frame's state, unmasks payload as it arrives, then has EndFrame turn the
 * finished frame into an event. Fragments collect in message_ and control payloads in control_, so
 * a ping between two fragments does not disturb the message. The first fault or close frame sets
 * stopped_, which ends decoding for good.
 */
#include "server/internal/httpd/ws_frame.h"

#include <algorithm>

#include "core/pkg/runtime/text.h"

namespace ostrel::httpd {

namespace {

constexpr size_t kMaxControlPayload = 125;

bool IsKnownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Codes a peer may put in a close frame; the others are reserved for the
// endpoints' own use (1005, 1006, 1015) or unassigned.
bool IsSendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

WsFrameHeader::WsFrameHeader(WsOpcode opcode, uint64_t payload_size) {
  // 0x80 marks the frame as final. The top bit of the second byte stays clear below, which means
  // no mask.
  bytes_[0] = static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  if (payload_size < 126) {
    bytes_[1] = static_cast<char>(payload_size);
    size_ = 2;
    return;
  }
  // Longer sizes follow in big-endian order: 300 gives 126, 0x01, 0x2C and a header of 4 bytes.
  const int len_bytes = payload_size <= 0xFFFF ? 2 : 8;
  bytes_[1] = static_cast<char>(len_bytes == 2 ? 126 : 127);
  for (int i = 0; i < len_bytes; ++i)
    bytes_[2 + i] = static_cast<char>((payload_size >> (8 * (len_bytes - 1 - i))) & 0xFF);
  size_ = static_cast<uint8_t>(2 + len_bytes);
}

std::string WsClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  // The code takes two of the 125 bytes, leaving 123 for the reason. reason[keep] is the first
  // byte dropped; while it is a UTF-8 continuation byte, the cut moves back. With a three-byte
  // character at 122 to 124, keep goes from 123 to 122.
  size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never cut inside a character: the peer would refuse the reason.
  while (keep > 0 && keep < reason.size() && (static_cast<uint8_t>(reason[keep]) & 0xC0) == 0x80) --keep;
  out.append(reason.substr(0, keep));
  return out;
}

WsFault WsDecoder::Feed(std::string_view bytes, std::vector<WsEvent>& events) {
  while (!stopped_) {
    if (!in_payload_) {
      // The length of the header is known only from its second byte, so two bytes are gathered
      // first and the rest on a later pass.
      const size_t need = header_len_ < 2 ? 2 : HeaderSize();
      if (header_len_ < need) {
        if (bytes.empty()) break;
        const size_t n = std::min(need - header_len_, bytes.size());
        std::copy_n(bytes.begin(), n, header_.begin() + static_cast<std::ptrdiff_t>(header_len_));
        header_len_ += n;
        bytes.remove_prefix(n);
        continue;
      }
      if (WsFault f = StartFrame()) {
        fault_ = f;
        stopped_ = true;
        break;
      }
      in_payload_ = true;
    }
    // With an empty payload n is 0 and the frame ends at once, even when bytes has run out.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
    Unmask(opcode_ & 0x8 ? control_ : message_, bytes.substr(0, n));
    bytes.remove_prefix(n);
    left_ -= n;
    if (left_ > 0) break;
    in_payload_ = false;
    header_len_ = 0;
    if (WsFault f = EndFrame(events)) {
      fault_ = f;
      stopped_ = true;
    }
  }
  return fault_;
}

// At most 2 + 8 + 4 = 14 bytes, the size of header_.
size_t WsDecoder::HeaderSize() const {
  const uint8_t len7 = header_[1] & 0x7F;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
}

WsFault WsDecoder::StartFrame() {
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = header_[0] & 0x0F;
  if ((header_[0] & 0x70) != 0) return {kWsCloseProtocolError, "reserved bits set"};
  if (!IsKnownOpcode(opcode_)) return {kWsCloseProtocolError, "unknown opcode"};
  if ((header_[1] & 0x80) == 0) return {kWsCloseProtocolError, "unmasked frame"};
  const uint8_t len7 = header_[1] & 0x7F;
  size_t pos = 2;
  left_ = len7;
  if (len7 >= 126) {
    const size_t len_bytes = len7 == 126 ? 2 : 8;
    left_ = 0;
    for (size_t i = 0; i < len_bytes; ++i) left_ = (left_ << 8) | header_[pos++];
    // The length must take the fewest bytes, and 64 bits have no top bit.
    if (left_ < 126 || (len_bytes == 8 && (left_ <= 0xFFFF || (left_ >> 63) != 0)))
      return {kWsCloseProtocolError, "bad frame length"};
  }
  std::copy_n(header_.begin() + static_cast<std::ptrdiff_t>(pos), 4, mask_.begin());
  mask_pos_ = 0;
  if (opcode_ & 0x8) {
    if (!fin_ || left_ > kMaxControlPayload) return {kWsCloseProtocolError, "bad control frame"};
    control_.clear();
    return {};
  }
  // A continuation needs an open message, and a new text or binary frame may not start inside one.
  if ((opcode_ == 0) != in_message_) return {kWsCloseProtocolError, "bad continuation"};
  if (!in_message_) {
    in_message_ = true;
    binary_ = opcode_ == static_cast<uint8_t>(WsOpcode::kBinary);
    message_.clear();
  }
  // Subtracting from the limit avoids overflow in a sum: with a limit of 100 and 60 bytes held, 41
  // more are refused. It also bounds the reserve below.
  if (left_ > limit_ - std::min(limit_, message_.size())) return {kWsCloseTooBig, "message too big"};
  message_.reserve(message_.size() + static_cast<size_t>(left_));
  return {};
}

WsFault WsDecoder::EndFrame(std::vector<WsEvent>& events) {
  switch (static_cast<WsOpcode>(opcode_)) {
    case WsOpcode::kPing: events.push_back({WsEvent::Kind::kPing, std::move(control_)}); return {};
    case WsOpcode::kPong: events.push_back({WsEvent::Kind::kPong, std::move(control_)}); return {};
    case WsOpcode::kClose: {
      // Set before the checks, so bytes after a close frame are ignored whether or not it is
      // valid.
      stopped_ = true;
      if (control_.size() == 1) return {kWsCloseProtocolError, "bad close frame"};
      uint16_t code = kWsCloseNoStatus;
      if (control_.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<uint8_t>(control_[0]) << 8) | static_cast<uint8_t>(control_[1]));
        if (!IsSendableCloseCode(code)) return {kWsCloseProtocolError, "bad close code"};
        control_.erase(0, 2);
        if (!IsValidUtf8(control_)) return {kWsCloseInvalidData, "close reason is not UTF-8"};
      }
      events.push_back({WsEvent::Kind::kClose, std::move(control_), false, code});
      return {};
    }
    default: break;
  }
  if (!fin_) return {};
  in_message_ = false;
  // Checked only on the joined message, since a fragment may end inside a character.
  if (!binary_ && !IsValidUtf8(message_)) return {kWsCloseInvalidData, "text is not UTF-8"};
  events.push_back({WsEvent::Kind::kMessage, std::move(message_), binary_});
  message_.clear();
  return {};
}

void WsDecoder::Unmask(std::string& to, std::string_view from) {
  const size_t start = to.size();
  to.append(from);
  // mask_pos_ carries on between calls, so a payload split across reads keeps its place in the
  // four-byte mask.
  for (size_t i = start; i < to.size(); ++i) to[i] = static_cast<char>(to[i] ^ mask_[mask_pos_++ & 3]);
}

}  // namespace ostrel::httpd
