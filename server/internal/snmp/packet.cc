/*
 * Turns SNMP messages into BER bytes and back. Encoding works from the inside out, because an
 * element's length precedes its content: bindings first, then the PDU, then the message around it.
 * Decoding works from the outside in: ReadTlv checks each declared length against the bytes at
 * hand and returns views into the input, which the decoders narrow step by step until values are
 * copied into the Packet. Header and PDU fields have a fixed order, so steps must not be swapped
 * on either side.
 */
#include "server/internal/snmp/packet.h"

#include <fmt/format.h>

#include <limits>
#include <string_view>

#include "core/pkg/runtime/text.h"

namespace ostrel::snmp {
namespace {

// The longest content the three-byte long form can describe.
constexpr size_t kMaxEncodedLength = 0xFFFFFF;

// Below 128 the length is one byte; from there on, a byte with the top bit set gives the number of
// length bytes that follow: 200 is 81 C8, 300 is 82 01 2C. A refused element leaves out untouched.
// The content must not view out, since growing out may move its bytes.
Error AppendTlv(std::string& out, uint8_t tag, std::string_view content) {
  const size_t n = content.size();
  if (n > kMaxEncodedLength) return Error::New(fmt::format("element of {} bytes is too long to encode", n));
  out += static_cast<char>(tag);
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n <= 0xFF) {
    out += '\x81';
    out += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += '\x83';
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  }
  out.append(content);
  return {};
}

// Minimal two's complement, big-endian: 0 is one 0x00 byte, 128 is 00 80.
std::string IntegerContent(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  int start = 0;
  // Drops a leading byte while the next one carries the same sign: -455 shrinks to FE 39, but 128
  // keeps its 00, as 80 alone would read as -128. Stopping at 7 leaves one byte for 0 and -1.
  while (start < 7 &&
         ((b[start] == 0x00 && (b[start + 1] & 0x80) == 0) || (b[start] == 0xFF && (b[start + 1] & 0x80) != 0))) {
    ++start;
  }
  return std::string(reinterpret_cast<const char*>(b + start), 8 - start);
}

Error AppendInteger(std::string& out, int64_t v) { return AppendTlv(out, kTagInteger, IntegerContent(v)); }

// Unsigned 32-bit decimal, digits only (no sign, no blanks).
Result<uint32_t> ParseArc(std::string_view s) {
  auto fail = [&](const Error& why) {
    return Error::WithCauses(fmt::format("parsing {}: {}", Quote(s), why.Text()), {why});
  };
  if (s.empty()) return fail(ErrSyntax());
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(ErrSyntax());
    // Scanning goes on after an overflow so that a later bad character is still reported as a
    // syntax error. Freezing v keeps the 64-bit sum from overflowing on long input.
    if (!overflow) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) overflow = true;
  }
  if (overflow) return fail(ErrRange());
  return static_cast<uint32_t>(v);
}

// Groups of seven bits are collected lowest first and written highest first, with the top bit set
// on each byte but the last: 14988 becomes F5 0C. Five groups cover 32 bits, and the do loop gives
// 0 its one byte.
void AppendBase128(std::string& out, uint32_t arc) {
  char groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<char>(arc & 0x7F);
    arc >>= 7;
  } while (arc != 0);
  while (n > 1) out += static_cast<char>(groups[--n] | 0x80);
  out += groups[0];
}

// Both spans point into the caller's buffer and are valid just as long as it is.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};

Result<Tlv> ReadTlv(std::span<const uint8_t> data) {
  if (data.size() < 2) return Error::New("data too short for TLV");
  const uint8_t tag = data[0];
  const uint8_t first = data[1];
  // size_t throughout: four length bytes would overflow an int and then
  // slip past the bounds check below.
  size_t header = 2;
  size_t length = first;
  if (first & 0x80) {
    const size_t count = first & 0x7F;
    // A count of zero, BER's indefinite length, is refused, as are more than four length bytes.
    if (count < 1 || count > 4 || data.size() < 2 + count) return Error::New("invalid multi-byte length in TLV");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
    header += count;
  }
  // The subtraction cannot wrap, because the checks above ensure the header lies within data.
  if (length > data.size() - header) {
    return Error::New(fmt::format("truncated TLV: need {} bytes, got {}", header + length, data.size()));
  }
  return Tlv{tag, data.subspan(header, length), data.subspan(header + length)};
}

// Reads the next element of a structure and requires its tag; a wrong tag
// fails with the bare step name.
Result<std::span<const uint8_t>> ReadExpected(std::span<const uint8_t>& in, uint8_t tag, std::string_view step) {
  // The cursor in moves past the element once its tag matches; on failure it stays where it was.
  auto tlv = ReadTlv(in);
  if (!tlv.ok()) return Error::Wrap(step, tlv.error());
  if (tlv->tag != tag) return Error::New(std::string(step));
  in = tlv->rest;
  return tlv->content;
}

// Sign-extended from the first byte. Longer than 8 bytes keeps the low 64
// bits (unsigned arithmetic, so no overflow); empty content reads as 0.
int64_t DecodeInteger(std::span<const uint8_t> c) {
  if (c.empty()) return 0;
  uint64_t v = (c[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

// Counter32 may carry a leading 00 (5 bytes); the value wraps like the agent's.
template <typename U>
U DecodeUnsigned(std::span<const uint8_t> c) {
  // For 00 FF FF FF FF and a 32-bit U the leading zero is shifted out, leaving 4294967295.
  U v = 0;
  for (uint8_t b : c) v = static_cast<U>((v << 8) | b);
  return v;
}

std::string Raw(std::span<const uint8_t> c) { return std::string(reinterpret_cast<const char*>(c.data()), c.size()); }

Value DecodeValue(uint8_t tag, std::span<const uint8_t> c) {
  switch (tag) {
    case kTagInteger: return DecodeInteger(c);
    case kTagNull: return std::monostate{};
    case kTagObjectIdentifier: return DecodeOid(c);
    case kTagIpAddress:
      if (c.size() == 4) return fmt::format("{}.{}.{}.{}", c[0], c[1], c[2], c[3]);
      return Raw(c);
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks: return DecodeUnsigned<uint32_t>(c);
    case kTagCounter64: return DecodeUnsigned<uint64_t>(c);
    case kTagNoSuchObject: return std::string("NoSuchObject");
    case kTagNoSuchInstance: return std::string("NoSuchInstance");
    case kTagEndOfMibView: return std::string("EndOfMibView");
    default: return Raw(c);  // OCTET STRING and anything unknown
  }
}

Result<VarBind> DecodeVarBind(std::span<const uint8_t> in) {
  auto oid = ReadExpected(in, kTagObjectIdentifier, "parsing varbind oid");
  if (!oid.ok()) return oid.error();
  VarBind vb;
  vb.oid = DecodeOid(*oid);
  auto value = ReadTlv(in);
  if (!value.ok()) return vb;  // stays NULL
  vb.tag = value->tag;
  vb.value = DecodeValue(value->tag, value->content);
  return vb;
}

std::vector<VarBind> DecodeVarBinds(std::span<const uint8_t> in) {
  std::vector<VarBind> out;
  while (!in.empty()) {
    auto tlv = ReadTlv(in);
    // Without a readable length the start of the next binding is unknown, so the list ends here. A
    // wrong tag or a bad identifier has a known end and costs just that binding. A successful
    // ReadTlv consumes at least two bytes, so the loop ends.
    if (!tlv.ok()) break;
    in = tlv->rest;
    if (tlv->tag != kTagSequence) continue;
    auto vb = DecodeVarBind(tlv->content);
    if (vb.ok()) out.push_back(std::move(*vb));
  }
  return out;
}

}  // namespace

Result<std::string> EncodeOid(std::string_view oid) {
  while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  while (!oid.empty() && oid.back() == '.') oid.remove_suffix(1);
  if (oid.empty()) return Error::New("empty oid");

  std::vector<uint32_t> arcs;
  for (size_t start = 0;;) {
    const size_t dot = oid.find('.', start);
    const std::string_view part = oid.substr(start, dot == std::string_view::npos ? oid.npos : dot - start);
    // Doubled dots, as in "1..3", give an empty part, which ParseArc refuses.
    auto arc = ParseArc(part);
    if (!arc.ok()) return Error::Wrap(fmt::format("invalid oid part {} in {}", Quote(part), Quote(oid)), arc.error());
    arcs.push_back(*arc);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (arcs.size() < 2) return Error::New(fmt::format("oid too short: {}", Quote(oid)));

  // The first two arcs share one byte; anything that does not fit would be
  // sent as a different identifier, so refuse it.
  const uint64_t head = uint64_t{arcs[0]} * 40 + arcs[1];
  // 1.40 would give 80, the same byte as 2.0. 2.175 gives 255 and still fits; 2.176 does not.
  if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || head > 0xFF) {
    return Error::New(fmt::format("oid {} starts with arcs that cannot be encoded", Quote(oid)));
  }
  std::string out(1, static_cast<char>(head));
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(out, arcs[i]);
  return out;
}

std::string DecodeOid(std::span<const uint8_t> c) {
  if (c.empty()) return "";
  const uint8_t first = c[0];
  // Undoes the shared byte: 43 is 1.3, 80 is 2.0. From 120 on, dividing by 40 would give a first
  // arc of 3 or more, so the rest goes to the second arc: 255 is 2.175.
  std::string out = first < 120 ? fmt::format("{}.{}", first / 40, first % 40) : fmt::format("2.{}", first - 80);
  uint32_t arc = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    arc = (arc << 7) | (c[i] & 0x7F);  // uint32 arithmetic: oversized arcs wrap
    if ((c[i] & 0x80) == 0) {
      fmt::format_to(std::back_inserter(out), ".{}", arc);
      arc = 0;
    }
  }
  return out;
}

Result<std::string> EncodePacket(const Packet& p) {
  std::string binds;
  for (const VarBind& vb : p.var_binds) {
    auto oid = EncodeOid(vb.oid);
    if (!oid.ok())
      return Error::Wrap("encoding pdu", Error::Wrap(fmt::format("encoding oid {}", Quote(vb.oid)), oid.error()));
    std::string bind;
    if (Error e = AppendTlv(bind, kTagObjectIdentifier, *oid); e) return e;
    if (Error e = AppendTlv(bind, kTagNull, ""); e) return e;
    if (Error e = AppendTlv(binds, kTagSequence, bind); e) return e;
  }

  std::string pdu;
  if (Error e = AppendInteger(pdu, p.request_id); e) return e;
  if (Error e = AppendInteger(pdu, p.error_status); e) return e;
  if (Error e = AppendInteger(pdu, p.error_index); e) return e;
  if (Error e = AppendTlv(pdu, kTagSequence, binds); e) return e;

  std::string msg;
  if (Error e = AppendInteger(msg, p.version); e) return e;
  if (Error e = AppendTlv(msg, kTagOctetString, p.community); e) return e;
  if (Error e = AppendTlv(msg, p.pdu_type == 0 ? kPduGetRequest : p.pdu_type, pdu); e) return e;

  std::string out;
  if (Error e = AppendTlv(out, kTagSequence, msg); e) return e;
  return out;
}

Result<Packet> DecodePacket(std::span<const uint8_t> data) {
  auto msg = ReadTlv(data);
  if (!msg.ok()) return Error::Wrap("parsing message sequence", msg.error());
  if (msg->tag != kTagSequence) return Error::New(fmt::format("expected sequence tag 0x30, got 0x{:02x}", msg->tag));

  Packet p;
  std::span<const uint8_t> in = msg->content;
  auto version = ReadExpected(in, kTagInteger, "parsing version");
  if (!version.ok()) return version.error();
  p.version = DecodeInteger(*version);
  auto community = ReadExpected(in, kTagOctetString, "parsing community");
  if (!community.ok()) return community.error();
  p.community = Raw(*community);
  // Any PDU tag is accepted here; the caller has to compare pdu_type.
  auto pdu = ReadTlv(in);
  if (!pdu.ok()) return Error::Wrap("parsing pdu", pdu.error());
  p.pdu_type = pdu->tag;

  in = pdu->content;
  auto request_id = ReadExpected(in, kTagInteger, "parsing request id");
  if (!request_id.ok()) return request_id.error();
  const int64_t id = DecodeInteger(*request_id);
  const bool fits = id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max();
  // An id outside 32 bits becomes 0 rather than being cut to its low bits, which could match a
  // pending request by chance. The client's shared counter starts at 1 and wraps to 1, so 0
  // matches none of its requests.
  p.request_id = fits ? static_cast<int32_t>(id) : 0;
  auto status = ReadExpected(in, kTagInteger, "parsing error status");
  if (!status.ok()) return status.error();
  // A GetBulk request carries non-repeaters and max-repetitions in these same two positions, so
  // both readings are filled.
  p.error_status = p.non_repeaters = DecodeInteger(*status);
  auto index = ReadExpected(in, kTagInteger, "parsing error index");
  if (!index.ok()) return index.error();
  p.error_index = p.max_repetitions = DecodeInteger(*index);
  auto binds = ReadExpected(in, kTagSequence, "parsing varbinds sequence");
  if (!binds.ok()) return binds.error();
  p.var_binds = DecodeVarBinds(*binds);
  return p;
}

}  // namespace ostrel::snmp
