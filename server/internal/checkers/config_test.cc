/*
 * Runs UnmarshalConfig on three small local records, so no real probe is needed. Their FromJson
 * and FromBareConfigString overloads are found through the records' own namespace, which is how
 * the template tells a record with a bare form from one without. One table checks the accepted and
 * refused shapes, and two further tests check what an error leaves behind and how bare strings are
 * taken.
 */
#include "server/internal/checkers/config.h"

#include <gtest/gtest.h>

namespace ostrel::checkers {
namespace {

// Records shaped like the probes' own: one with no bare-string form, one
// taking URLs, one taking any host text.
struct TcpRec {
  std::string hostname;
  int32_t port = 0;
};
Error FromJson(const json::Value& v, TcpRec& out) {
  json::ObjectReader r(v, "TcpRec");
  r.Field("hostname", out.hostname).Field("port", out.port);
  return r.Finish();
}

struct HttpRec {
  std::string url;
  std::string method = "GET";
};
Error FromJson(const json::Value& v, HttpRec& out) {
  json::ObjectReader r(v, "HttpRec");
  r.Field("url", out.url).Field("method", out.method);
  return r.Finish();
}
// Returning false leaves out alone and makes UnmarshalConfig report its first decoding error.
bool FromBareConfigString(std::string_view t, HttpRec& out) {
  if (!IsWebUrl(t)) return false;
  out.url = std::string(t);
  return true;
}

struct IcmpRec {
  std::string hostname;
};
Error FromJson(const json::Value& v, IcmpRec& out) {
  json::ObjectReader r(v, "IcmpRec");
  r.Field("hostname", out.hostname);
  return r.Finish();
}
// Blanks are trimmed before they get here, so without the empty test a string of spaces would
// succeed with no host.
bool FromBareConfigString(std::string_view t, IcmpRec& out) {
  if (t.empty()) return false;
  out.hostname = std::string(t);
  return true;
}

TEST(UnmarshalConfigTest, Shapes) {
  // {"hostname":"db.lan","port":5432} in standard Base64.
  const std::string b64 = R"("eyJob3N0bmFtZSI6ImRiLmxhbiIsInBvcnQiOjU0MzJ9")";
  struct Case {
    std::string raw;
    std::string host;
    int32_t port;
    bool ok;
  };
  // The number rows fix what an int32_t takes: 3.0 and 1e3 are refused for their notation although
  // their values are whole, and 4294967296 is 2^32, beyond the range.
  const Case cases[] = {
      {"", "", 0, true},
      {"null", "", 0, true},
      {R"({"hostname":"db.lan","port":5432})", "db.lan", 5432, true},
      {R"({"Hostname":"db.lan","PORT":5432,"extra":[1]})", "db.lan", 5432, true},
      {R"({"HOSTNAME":"wrong","hostname":"db.lan"})", "db.lan", 0, true},  // the exact key wins
      {R"({"hostname":null,"port":null})", "", 0, true},
      {R"("  {\"hostname\":\"db.lan\",\"port\":5432}  ")", "db.lan", 5432, true},
      {b64, "db.lan", 5432, true},
      {R"("eyJob3N0bmFtZSI6ImRiLmxhbiIsInBvcnQiOjU0MzJ9==")", "", 0, false},  // bad padding
      {R"("eyJob3N0bmFtZSI6ImRiLmxhbiIsInBvcnQiOjU0MzJ")", "", 0, false},     // padding missing
      {R"("https://example.com")", "", 0, false},                             // no bare form for this record
      {R"({"port":"5432"})", "", 0, false},
      {R"({"port":3.0})", "", 0, false},
      {R"({"port":1e3})", "", 0, false},
      {R"({"port":4294967296})", "", 0, false},
      {R"([1,2])", "", 0, false},
      {"{not json", "", 0, false},
  };
  for (const Case& c : cases) {
    TcpRec rec;
    Error err = UnmarshalConfig(c.raw, rec);
    EXPECT_EQ(!err, c.ok) << c.raw << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(rec.hostname, c.host) << c.raw;
      EXPECT_EQ(rec.port, c.port) << c.raw;
    }
  }
}

TEST(UnmarshalConfigTest, NullKeepsAndTypeErrorStillFillsOthers) {
  // The starting values differ from the defaults, so a null that reset the field would show.
  TcpRec rec{"kept", 7};
  ASSERT_FALSE(UnmarshalConfig(R"({"hostname":null,"port":9})", rec));
  EXPECT_EQ(rec.hostname, "kept");
  EXPECT_EQ(rec.port, 9);

  TcpRec partial;
  Error err = UnmarshalConfig(R"({"port":"x","hostname":"h"})", partial);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(json::ErrType()));
  // A failed decode does not roll back: FromJson reads hostname before port, and the value stays
  // although Finish reports the error.
  EXPECT_EQ(partial.hostname, "h");
}

TEST(UnmarshalConfigTest, BareStrings) {
  HttpRec http;
  ASSERT_FALSE(UnmarshalConfig(R"(" https://example.com/health ")", http));
  EXPECT_EQ(http.url, "https://example.com/health");
  EXPECT_EQ(http.method, "GET");
  HttpRec not_url;
  // Without one of the four prefixes the bare form is refused.
  EXPECT_TRUE(UnmarshalConfig(R"("example.com")", not_url));
  HttpRec as_object;
  ASSERT_FALSE(UnmarshalConfig(R"("{\"url\":\"wss://x\",\"method\":\"HEAD\"}")", as_object));
  EXPECT_EQ(as_object.method, "HEAD");

  IcmpRec icmp;
  // The same kind of text that HttpRec takes as a URL is a host here, since IcmpRec takes any text
  // that is not empty.
  ASSERT_FALSE(UnmarshalConfig(R"("https://example.com")", icmp));
  EXPECT_EQ(icmp.hostname, "https://example.com");
  IcmpRec empty;
  EXPECT_TRUE(UnmarshalConfig(R"("   ")", empty));
}

}  // namespace
}  // namespace ostrel::checkers
