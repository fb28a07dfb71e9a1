/*
 * Checks the SNMP message codec in both directions: OID text to bytes and back, and whole packets
 * to bytes and back. Messages are hand-built from nested tag-length-value pieces: Bytes makes raw
 * content, Tlv wraps it, and Response puts a full GetResponse around a binding list. Several
 * encoder tests look for exact bytes before they decode the result again, so a mistake made the
 * same way in both directions still shows. The decoder tests fix which damage refuses a whole
 * message and which costs just a binding. The last test feeds in truncated, mutated and random
 * input.
 */
#include "server/internal/snmp/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

namespace ostrel::snmp {
namespace {

// Takes ints so that values such as 0xFF can stand in a brace list; as char elements they would be
// refused as narrowing where char is signed. Appending one at a time keeps zero bytes, at which a
// plain C string would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int x : b) out += static_cast<char>(x);
  return out;
}

// Short-form TLV, enough for hand-written test messages.
std::string Tlv(int tag, const std::string& content) {
  // The length is a single byte, so content must stay below 128 bytes: 127 gives 0x7F, but 128
  // would give 0x80, which a decoder takes for the start of a long-form length.
  return Bytes({tag, static_cast<int>(content.size())}) + content;
}

// A GetResponse message around the given binding elements.
std::string Response(const std::string& binds, int request_id_byte = 7, int status = 0, int index = 0) {
  // The PDU body in wire order: request id, error status, error index, binding list. Each number
  // gets one content byte and BER integers are signed, so arguments must stay within -128 to 127;
  // 0x80 would come back as -128.
  const std::string pdu =
      Tlv(0x02, Bytes({request_id_byte})) + Tlv(0x02, Bytes({status})) + Tlv(0x02, Bytes({index})) + Tlv(0x30, binds);
  // Version number 1 stands for v2c, and tag 0xA2 marks a GetResponse. The outer lengths grow with
  // binds, so the message as a whole also has to respect the short-form limit of Tlv.
  return Tlv(0x30, Tlv(0x02, Bytes({1})) + Tlv(0x04, "public") + Tlv(0xA2, pdu));
}

// The bytes of 1.3.6.1.2.1.1.3.0. The first two arcs share one byte, 1 * 40 + 3 = 43 = 0x2B, and
// each later arc takes one byte because it is below 128.
const std::string kSysUpTimeOid = Bytes({0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00});

TEST(EncodeOid, KnownBytes) {
  struct Case {
    std::string oid;
    std::string want;
  };
  // Later arcs from 128 up are split into 7-bit groups, high group first, with the top bit set on
  // each byte but the last: 14988 = 117 * 128 + 12 gives 0xF5 0x0C, and 128 gives 0x81 0x00. The
  // first two arcs stay in one plain byte even above 127, so 2.100 is 2 * 40 + 100 = 180 = 0xB4,
  // and 2.175 just fits at 255. A dot at either end makes no difference.
  const Case cases[] = {
      {"1.3.6.1.2.1.1.3.0", kSysUpTimeOid},
      {".1.3.6.1.2.1.1.3.0.", kSysUpTimeOid},
      {"1.3.6.1.4.1.14988.1", Bytes({0x2B, 0x06, 0x01, 0x04, 0x01, 0xF5, 0x0C, 0x01})},
      {"1.3.127.128", Bytes({0x2B, 0x7F, 0x81, 0x00})},
      {"1.3.4294967295", Bytes({0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
      {"0.0", Bytes({0x00})},
      {"2.100.3", Bytes({0xB4, 0x03})},
      {"2.175", Bytes({0xFF})},
  };
  for (const auto& c : cases) {
    auto got = EncodeOid(c.oid);
    // Has to stop the test on failure, because *got below needs a value.
    ASSERT_TRUE(got.ok()) << c.oid << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.oid;
  }
}

TEST(EncodeOid, Refused) {
  struct Case {
    std::string oid;
    std::string want;
  };
  // Dots are stripped from the ends first, so "..." counts as empty, while an empty part in the
  // middle is an error. A part is digits alone, with no sign or blank, and at most 4294967295. As
  // for the first two arcs, 1.40 would give 80, the same byte as 2.0; 3.1 would give 121, the same
  // as 2.41; and 2.176 would give 256, one more than a byte holds.
  const Case cases[] = {
      {"", "empty oid"},
      {"...", "empty oid"},
      {"1", "oid too short: \"1\""},
      {"1..3", "invalid oid part \"\" in \"1..3\": parsing \"\": invalid syntax"},
      {"1.3.+1", "invalid oid part \"+1\" in \"1.3.+1\": parsing \"+1\": invalid syntax"},
      {"1.3. 6", "invalid oid part \" 6\" in \"1.3. 6\": parsing \" 6\": invalid syntax"},
      {"1.3.4294967296",
       "invalid oid part \"4294967296\" in \"1.3.4294967296\": parsing \"4294967296\": value out of range"},
      // The first two arcs must fit the single shared byte unambiguously.
      {"3.1", "oid \"3.1\" starts with arcs that cannot be encoded"},
      {"1.40", "oid \"1.40\" starts with arcs that cannot be encoded"},
      {"2.176", "oid \"2.176\" starts with arcs that cannot be encoded"},
  };
  for (const auto& c : cases) {
    auto got = EncodeOid(c.oid);
    ASSERT_FALSE(got.ok()) << c.oid;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DecodeOid, Forms) {
  struct Case {
    std::string content;
    std::string want;
  };
  // DecodeOid has no way to report an error, so odd content must still give a fixed text. In the
  // unfinished case, 0x81 has its top bit set and promises a byte that never comes. In the wrap
  // case, 0x90 contributes 16, moved up by four 7-bit groups: 16 * 2^28 = 2^32, which is 0 in 32
  // bits.
  const Case cases[] = {
      {"", ""},
      {kSysUpTimeOid, "1.3.6.1.2.1.1.3.0"},
      {Bytes({0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), "1.3.4294967295"},
      {Bytes({0x78}), "2.40"},                                 // 120 and above is always arc 2
      {Bytes({0x2B, 0x06, 0x81}), "1.3.6"},                    // unfinished last arc dropped
      {Bytes({0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}), "1.3.0"},  // 2^32 wraps
  };
  for (const auto& c : cases) {
    // A view of the same bytes as unsigned values; nothing is copied, so c.content must outlive
    // it.
    auto data = std::span(reinterpret_cast<const uint8_t*>(c.content.data()), c.content.size());
    EXPECT_EQ(DecodeOid(data), c.want);
  }
}

TEST(EncodePacket, GetRequestKnownBytes) {
  // Fields not named here keep their defaults, and the 0xA0 tag and the two zero integers after
  // the request id in the expected bytes come from those.
  Packet p{.version = 1, .community = "public", .request_id = 1};
  p.var_binds.push_back({.oid = "1.3.6.1.2.1.1.3.0"});
  auto got = EncodePacket(p);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The lengths, from the inside out: a binding holds 10 bytes of OID and 2 of NULL, so 0x0C; with
  // its header it is 14 bytes, the 0x0E of the list; the PDU holds three 3-byte integers and the
  // 16-byte list, 25 or 0x19; the message holds 3 + 8 + 27 = 38, or 0x26.
  const std::string want =
      Bytes({0x30, 0x26, 0x02, 0x01, 0x01, 0x04, 0x06}) + "public" +
      Bytes({0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08}) +
      kSysUpTimeOid + Bytes({0x05, 0x00});
  EXPECT_EQ(*got, want);
}

TEST(EncodePacket, IntegersRoundTrip) {
  struct Case {
    int64_t value;
    std::string content;
  };
  // Integers take the shortest two's complement form. 128 needs a leading zero byte, because 0x80
  // alone means -128, and -129 needs 0xFF before 0x7F, because 0x7F alone means 127. The two int64
  // limits take the full eight bytes.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x00, 0x80})},
      {256, Bytes({0x01, 0x00})},
      {-1, Bytes({0xFF})},
      {-128, Bytes({0x80})},
      {-129, Bytes({0xFF, 0x7F})},
      {std::numeric_limits<int64_t>::max(), Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {std::numeric_limits<int64_t>::min(), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    Packet p{.error_status = c.value};
    auto enc = EncodePacket(p);
    ASSERT_TRUE(enc.ok());
    // Searches for the value together with what must follow it, a zero error index and an empty
    // binding list, so the match can only be the error status. A surplus leading byte would change
    // the length byte and break the match.
    EXPECT_NE(enc->find(Tlv(0x02, c.content) + Tlv(0x02, Bytes({0})) + Tlv(0x30, "")), std::string::npos) << c.value;
    auto dec = DecodePacket(*enc);
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    EXPECT_EQ(dec->error_status, c.value);
    // The second PDU integer is decoded into both fields, since a GetBulk request uses that place
    // for its non-repeaters.
    EXPECT_EQ(dec->non_repeaters, c.value);
  }
}

TEST(EncodePacket, LengthForms) {
  struct Case {
    size_t size;
    std::string header;
  };
  // Sizes on both sides of each step. Up to 127 the length is one byte; above that, the first byte
  // is 0x80 plus the number of length bytes that follow, high byte first, so 256 gives 0x82 0x01
  // 0x00.
  const Case cases[] = {
      {0, Bytes({0x04, 0x00})},
      {127, Bytes({0x04, 0x7F})},
      {128, Bytes({0x04, 0x81, 0x80})},
      {255, Bytes({0x04, 0x81, 0xFF})},
      {256, Bytes({0x04, 0x82, 0x01, 0x00})},
      {65535, Bytes({0x04, 0x82, 0xFF, 0xFF})},
      {65536, Bytes({0x04, 0x83, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    Packet p{.community = std::string(c.size, 'c'), .request_id = 5};
    // A binding behind the large community shows that the decoder carries on at the right offset.
    p.var_binds.push_back({.oid = "1.3.6.1.2.1.1.5.0"});
    auto enc = EncodePacket(p);
    ASSERT_TRUE(enc.ok());
    // The default version, encoded as 02 01 00, comes right before the community and ties the
    // match to that place.
    EXPECT_NE(enc->find(Bytes({0x02, 0x01, 0x00}) + c.header + std::string(c.size, 'c')), std::string::npos) << c.size;
    auto dec = DecodePacket(*enc);
    ASSERT_TRUE(dec.ok()) << c.size << ": " << dec.error().Text();
    EXPECT_EQ(dec->community.size(), c.size);
    EXPECT_EQ(dec->request_id, 5);
    ASSERT_EQ(dec->var_binds.size(), 1u);
    EXPECT_EQ(dec->var_binds[0].oid, "1.3.6.1.2.1.1.5.0");
  }
}

TEST(EncodePacket, RequestRoundTrip) {
  // The highest request id that the decoder keeps; one more would come back as 0, as
  // RequestIdOutsideInt32IsZero shows.
  Packet p{.version = 0, .community = "s3cret", .request_id = std::numeric_limits<int32_t>::max()};
  for (const char* oid : {"1.3.6.1.2.1.1.1.0", "1.3.6.1.4.1.14988.1.1.4.4.0", "1.3.6.1.4.1.4294967295.7"}) {
    p.var_binds.push_back({.oid = oid});
  }
  auto enc = EncodePacket(p);
  ASSERT_TRUE(enc.ok());
  auto dec = DecodePacket(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().Text();
  EXPECT_EQ(dec->version, 0);
  EXPECT_EQ(dec->community, "s3cret");
  // The type was not set above, so this also fixes the default of Packet.
  EXPECT_EQ(dec->pdu_type, kPduGetRequest);
  EXPECT_EQ(dec->request_id, std::numeric_limits<int32_t>::max());
  ASSERT_EQ(dec->var_binds.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dec->var_binds[i].oid, p.var_binds[i].oid);
    // A request names OIDs without values: each binding carries NULL, which decodes to the empty
    // alternative.
    EXPECT_EQ(dec->var_binds[i].tag, kTagNull);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(dec->var_binds[i].value));
  }
}

TEST(EncodePacket, BadOidNamesIt) {
  Packet p;
  // A good OID comes first, so the error has to pick out the one that failed. One bad OID refuses
  // the whole packet, and each layer puts its own context in front of the inner message.
  p.var_binds.push_back({.oid = "1.3.6"});
  p.var_binds.push_back({.oid = "1.x"});
  auto enc = EncodePacket(p);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().Text(),
            "encoding pdu: encoding oid \"1.x\": invalid oid part \"x\" in \"1.x\": parsing \"x\": invalid syntax");
}

TEST(DecodePacket, ValueKinds) {
  struct Case {
    std::string value_tlv;
    uint8_t tag;
    Value want;
  };
  // The tag picks the alternative of Value: int64 for INTEGER, uint32 for Counter32, Gauge32 and
  // TimeTicks, uint64 for Counter64. INTEGER is signed, so four 0xFF bytes need a leading zero to
  // mean 4294967295. An IpAddress that is not four bytes long and the unlisted tag 0x44 give their
  // raw bytes. The octet string literal is split because "\xFFb" would be read as one hex escape.
  // A missing or unreadable value keeps its binding, with NULL as the value.
  const Case cases[] = {
      {Bytes({0x42, 0x04, 0x00, 0x00, 0x01, 0x00}), kTagGauge32, uint32_t{256}},
      {Bytes({0x02, 0x01, 0xFF}), kTagInteger, int64_t{-1}},
      {Bytes({0x02, 0x02, 0xFF, 0x7F}), kTagInteger, int64_t{-129}},
      {Bytes({0x02, 0x00}), kTagInteger, int64_t{0}},
      {Bytes({0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), kTagInteger, int64_t{4294967295}},
      // Nine bytes keep the low 64 bits.
      {Bytes({0x02, 0x09, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x01}), kTagInteger, std::numeric_limits<int64_t>::min() + 1},
      {Bytes({0x04, 0x03, 'a', 0xFF, 'b'}), kTagOctetString,
       std::string("a\xFF"
                   "b")},
      {Bytes({0x05, 0x00}), kTagNull, std::monostate{}},
      {Tlv(0x06, kSysUpTimeOid), kTagObjectIdentifier, std::string("1.3.6.1.2.1.1.3.0")},
      {Bytes({0x40, 0x04, 192, 168, 1, 254}), kTagIpAddress, std::string("192.168.1.254")},
      {Bytes({0x40, 0x03, 'a', 'b', 'c'}), kTagIpAddress, std::string("abc")},
      {Bytes({0x41, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}), kTagCounter32, uint32_t{4294967295}},
      {Bytes({0x43, 0x03, 0x01, 0x86, 0xA0}), kTagTimeTicks, uint32_t{100000}},
      {Bytes({0x46, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), kTagCounter64,
       std::numeric_limits<uint64_t>::max()},
      {Bytes({0x46, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}), kTagCounter64, uint64_t{1} << 32},
      {Bytes({0x80, 0x00}), kTagNoSuchObject, std::string("NoSuchObject")},
      {Bytes({0x81, 0x00}), kTagNoSuchInstance, std::string("NoSuchInstance")},
      {Bytes({0x82, 0x00}), kTagEndOfMibView, std::string("EndOfMibView")},
      {Bytes({0x44, 0x02, 'o', 'p'}), 0x44, std::string("op")},
      {"", kTagNull, std::monostate{}},                        // no value element at all
      {Bytes({0x04, 0x09, 'x'}), kTagNull, std::monostate{}},  // value that does not read
  };
  for (const auto& c : cases) {
    auto dec = DecodePacket(Response(Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + c.value_tlv)));
    ASSERT_TRUE(dec.ok()) << dec.error().Text();
    ASSERT_EQ(dec->var_binds.size(), 1u);
    EXPECT_EQ(dec->var_binds[0].oid, "1.3.6.1.2.1.1.3.0");
    EXPECT_EQ(dec->var_binds[0].tag, c.tag);
    // Equality of variants also compares which alternative is held, so a uint32 256 would not
    // match an int64 256.
    EXPECT_EQ(dec->var_binds[0].value, c.want) << "tag " << int(c.tag);
  }
}

TEST(DecodePacket, HeaderFields) {
  // Three different numbers, so that fields read from the wrong place would show.
  auto dec = DecodePacket(Response(Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + Bytes({0x05, 0x00})), 0x7F, 2, 1));
  ASSERT_TRUE(dec.ok()) << dec.error().Text();
  EXPECT_EQ(dec->version, 1);
  EXPECT_EQ(dec->community, "public");
  EXPECT_EQ(dec->pdu_type, kPduGetResponse);
  EXPECT_EQ(dec->request_id, 127);
  EXPECT_EQ(dec->error_status, 2);
  EXPECT_EQ(dec->error_index, 1);
  // The status and index also appear under their GetBulk names here, although this is a
  // GetResponse.
  EXPECT_EQ(dec->non_repeaters, 2);
  EXPECT_EQ(dec->max_repetitions, 1);
}

TEST(DecodePacket, RequestIdOutsideInt32IsZero) {
  // Built by hand because Response has room for a one-byte request id only. These five bytes mean
  // 2147483648, one above the int32 maximum, and the message is still accepted.
  const std::string pdu =
      Tlv(0x02, Bytes({0x00, 0x80, 0x00, 0x00, 0x00})) + Tlv(0x02, Bytes({0})) + Tlv(0x02, Bytes({0})) + Tlv(0x30, "");
  auto dec = DecodePacket(Tlv(0x30, Tlv(0x02, Bytes({1})) + Tlv(0x04, "") + Tlv(0xA2, pdu)));
  ASSERT_TRUE(dec.ok()) << dec.error().Text();
  EXPECT_EQ(dec->request_id, 0);
}

TEST(DecodePacket, BadBindingsSkippedOrEndTheList) {
  const std::string good = Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + Bytes({0x02, 0x01, 0x05}));
  // The two skipped elements have valid lengths, so the decoder can step over them. The broken one
  // claims 127 content bytes where 16 are left, so there is no telling where the next element
  // starts, and the good binding behind it is lost.
  const std::string binds = Tlv(0x04, "not a binding") +            // not a SEQUENCE: skipped
                            Tlv(0x30, Bytes({0x02, 0x01, 0x00})) +  // no OID first: skipped
                            good +                                  //
                            Bytes({0x30, 0x7F, 0x06}) +             // cannot be read: stops
                            good;
  auto dec = DecodePacket(Response(binds));
  ASSERT_TRUE(dec.ok()) << dec.error().Text();
  ASSERT_EQ(dec->var_binds.size(), 1u);
  EXPECT_EQ(dec->var_binds[0].value, Value(int64_t{5}));
}

TEST(DecodePacket, MalformedRefused) {
  const std::string ver = Tlv(0x02, Bytes({1}));
  const std::string com = Tlv(0x04, "public");
  const std::string ints = Tlv(0x02, Bytes({1})) + Tlv(0x02, Bytes({0})) + Tlv(0x02, Bytes({0}));
  struct Case {
    std::string data;
    std::string want;
  };
  // The later rows follow the decoder's path, adding one element at a time to reach the next
  // check. A missing element gives the step's name plus the TLV error; a wrong tag gives the name
  // alone. Among the lengths, 0x80 announces no length bytes, 0x85 announces five and 0x82 has
  // just one of its two. In the row near 4 GiB, 6 header bytes + 4294967295 = 4294967301; in 32
  // bits that would wrap to 5, less than the 7 bytes given.
  const Case cases[] = {
      {"", "parsing message sequence: data too short for TLV"},
      {Bytes({0x30}), "parsing message sequence: data too short for TLV"},
      {Bytes({0x31, 0x00}), "expected sequence tag 0x30, got 0x31"},
      {Bytes({0x30, 0x05, 0x02, 0x01}), "parsing message sequence: truncated TLV: need 7 bytes, got 4"},
      {Bytes({0x30, 0x80}), "parsing message sequence: invalid multi-byte length in TLV"},
      {Bytes({0x30, 0x85, 0, 0, 0, 0, 1}), "parsing message sequence: invalid multi-byte length in TLV"},
      {Bytes({0x30, 0x82, 0x01}), "parsing message sequence: invalid multi-byte length in TLV"},
      // Four length bytes near 4 GiB must not wrap around the bounds check.
      {Bytes({0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
       "parsing message sequence: truncated TLV: need 4294967301 bytes, got 7"},
      {Tlv(0x30, ""), "parsing version: data too short for TLV"},
      {Tlv(0x30, Tlv(0x04, "x")), "parsing version"},
      {Tlv(0x30, ver), "parsing community: data too short for TLV"},
      {Tlv(0x30, ver + Tlv(0x02, Bytes({0}))), "parsing community"},
      {Tlv(0x30, ver + com), "parsing pdu: data too short for TLV"},
      {Tlv(0x30, ver + com + Tlv(0xA2, "")), "parsing request id: data too short for TLV"},
      {Tlv(0x30, ver + com + Tlv(0xA2, Tlv(0x04, ""))), "parsing request id"},
      {Tlv(0x30, ver + com + Tlv(0xA2, Tlv(0x02, Bytes({1})))), "parsing error status: data too short for TLV"},
      {Tlv(0x30, ver + com + Tlv(0xA2, Tlv(0x02, Bytes({1})) + Tlv(0x02, Bytes({0})) + Tlv(0x05, ""))),
       "parsing error index"},
      {Tlv(0x30, ver + com + Tlv(0xA2, ints)), "parsing varbinds sequence: data too short for TLV"},
      {Tlv(0x30, ver + com + Tlv(0xA2, ints + Tlv(0x31, ""))), "parsing varbinds sequence"},
  };
  for (const auto& c : cases) {
    auto dec = DecodePacket(c.data);
    ASSERT_FALSE(dec.ok()) << c.want;
    EXPECT_EQ(dec.error().Text(), c.want);
  }
}

// Bounded fuzzing for CI: under the sanitizers any out-of-bounds read fails
// the run. Every strict prefix of a message is incomplete and must be refused.
TEST(DecodePacket, TruncationsAndMutationsAreSafe) {
  // Three different value types, so that changed bytes reach different value readers.
  const std::string binds = Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + Bytes({0x43, 0x02, 0x01, 0x00})) +
                            Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + Bytes({0x46, 0x03, 1, 2, 3})) +
                            Tlv(0x30, Tlv(0x06, kSysUpTimeOid) + Tlv(0x04, "sysName"));
  const std::string msg = Response(binds);
  // The untouched message must decode, or the refusals below would prove nothing.
  ASSERT_TRUE(DecodePacket(msg).ok());
  // The outer length still claims the full content, so a cut at any point leaves too few bytes.
  for (size_t n = 0; n < msg.size(); ++n) EXPECT_FALSE(DecodePacket(msg.substr(0, n)).ok()) << n;

  // The fixed seed repeats the same inputs from run to run, so a failing round can be reached
  // again.
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::string m = msg;
    // One to four writes. Two may hit the same place, and one may put back the byte that was
    // there, so the result can still be a valid message.
    const int flips = 1 + round % 4;
    for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<char>(byte(rng));
    // Every third round is also cut, to a length from 0 up to the full size.
    if (round % 3 == 0) m.resize(rng() % (m.size() + 1));
    auto dec = DecodePacket(m);
    if (!dec.ok()) continue;
    for (const auto& vb : dec->var_binds) {
      // Whatever came in, an accepted OID must consist of digits and dots. An empty one passes
      // too, as there is nothing to find in it.
      EXPECT_EQ(vb.oid.find_first_not_of("0123456789."), std::string::npos) << vb.oid;
    }
  }
  for (int round = 0; round < 5000; ++round) {
    std::string m(rng() % 64, '\0');
    for (char& c : m) c = static_cast<char>(byte(rng));
    // Gets the input past the check of the outer tag, which would otherwise refuse nearly all of
    // it at the first byte.
    if (!m.empty()) m[0] = 0x30;
    (void)DecodePacket(m);
  }
}

}  // namespace
}  // namespace ostrel::snmp
