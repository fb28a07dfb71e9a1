// SNMPv1/v2c messages and the subset of BER that encodes and decodes them.
//
// The encoder writes GetRequest-style messages (every binding value NULL);
// the decoder reads whatever an agent answers and never trusts a length it
// cannot see in the input. Plain values and free functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::snmp {

inline constexpr uint8_t kTagInteger = 0x02;
inline constexpr uint8_t kTagOctetString = 0x04;
inline constexpr uint8_t kTagNull = 0x05;
inline constexpr uint8_t kTagObjectIdentifier = 0x06;
inline constexpr uint8_t kTagSequence = 0x30;
inline constexpr uint8_t kTagIpAddress = 0x40;
inline constexpr uint8_t kTagCounter32 = 0x41;
inline constexpr uint8_t kTagGauge32 = 0x42;
inline constexpr uint8_t kTagTimeTicks = 0x43;
inline constexpr uint8_t kTagCounter64 = 0x46;
inline constexpr uint8_t kTagNoSuchObject = 0x80;
inline constexpr uint8_t kTagNoSuchInstance = 0x81;
inline constexpr uint8_t kTagEndOfMibView = 0x82;
inline constexpr uint8_t kPduGetRequest = 0xA0;
inline constexpr uint8_t kPduGetResponse = 0xA2;

// A decoded value: none (NULL), INTEGER, Counter32/Gauge32/TimeTicks,
// Counter64, or text (OCTET STRING raw bytes, which need not be UTF-8; OIDs,
// IpAddress and the exception markers as text).
using Value = std::variant<std::monostate, int64_t, uint32_t, uint64_t, std::string>;

struct VarBind {
  std::string oid;  // dotted decimal, no leading dot
  uint8_t tag = kTagNull;
  Value value;
};

struct Packet {
  int64_t version = 0;  // 0 = v1, 1 = v2c
  std::string community;
  uint8_t pdu_type = kPduGetRequest;
  int32_t request_id = 0;
  int64_t error_status = 0;
  int64_t error_index = 0;
  // The decoder copies error_status and error_index here as well.
  int64_t non_repeaters = 0;
  int64_t max_repetitions = 0;
  std::vector<VarBind> var_binds;
};

// Encodes p as one message; a pdu_type of 0 is written as GetRequest. Every
// binding value is written as NULL. Fails on an identifier that does not
// encode ("encoding pdu: encoding oid ...").
Result<std::string> EncodePacket(const Packet& p);

// Decodes one message. Bindings that cannot be read end the list or are
// skipped; everything up to them must be well formed.
Result<Packet> DecodePacket(std::span<const uint8_t> data);
inline Result<Packet> DecodePacket(std::string_view data) {
  return DecodePacket(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The content bytes of an OBJECT IDENTIFIER for dotted text such as
// "1.3.6.1.2.1.1.1.0" (dots at either end are ignored).
Result<std::string> EncodeOid(std::string_view oid);
// Dotted text for OBJECT IDENTIFIER content; empty content gives "".
std::string DecodeOid(std::span<const uint8_t> content);

}  // namespace ostrel::snmp
