/*
 * Tests that check results of any size are cut to fixed limits while the parts people read
 * survive. The first test compares small inputs with exact outputs; later ones feed megabytes of
 * text or thousands of items. The last test runs the whole path: BoundResult, then
 * EncodeHeartbeat, then parsing the message back and looking for the expected fields.
 */
#include "server/internal/monitors/bounded_result.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/pkg/types/tls_certificate.h"
#include "server/internal/checkers/certificate.h"
#include "server/internal/checkers/testing/web_test_certs.h"
#include "server/internal/monitors/messages.h"

namespace ostrel::monitors {
namespace {

json::Value Parsed(std::string_view text) { return json::Value::parse(text); }

json::Value Items(size_t n, const std::string& prefix) {
  json::Value list = json::Value::array();
  for (size_t i = 0; i < n; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

TEST(BoundDetails, Rules) {
  json::Value many_keys = json::Value::object();
  // Zero-padded keys sort as text in the order of their numbers, so the members kept are k00 to
  // k62.
  for (int i = 0; i < 70; ++i) many_keys[fmt::format("k{:02}", i)] = i;
  json::Value first_keys = json::Value::object();
  // 70 members exceed the cap of 64 and one place goes to the mark, so 63 stay and the mark counts
  // 70 - 63 = 7.
  for (int i = 0; i < 63; ++i) first_keys[fmt::format("k{:02}", i)] = i;
  first_keys["..."] = 7;

  // Depth counts from the details object as 1. In the nested case the value of "c" is at depth 4,
  // so "d" and "f" at depth 5 are dropped and "..." is 2; the number "g" stays because depth
  // limits only lists and objects. In the key case the input's own "..." is dropped along with the
  // 65-byte key and the broken one, so the mark reads 3.
  struct Case {
    const char* what;
    json::Value in;
    json::Value want;
  } cases[] = {
      {"what fits stays as it is",
       Parsed(R"({"cert":{"days_remaining":30,"dns_names":["a.test","b.test"],"ip_addresses":null,)"
              R"("is_expired":false,"subject":"a.test"},"status_code":200})"),
       Parsed(R"({"cert":{"days_remaining":30,"dns_names":["a.test","b.test"],"ip_addresses":null,)"
              R"("is_expired":false,"subject":"a.test"},"status_code":200})")},
      {"a long text is cut with a mark",
       {{"model", std::string(600, 'x')}},
       {{"model", std::string(509, 'x') + "..."}}},
      {"a text of exactly the limit stays", {{"m", std::string(512, 'y')}}, {{"m", std::string(512, 'y')}}},
      {"invalid UTF-8 becomes U+FFFD",
       {{"m",
         "a\xff"
         "b"}},
       {{"m",
         "a\xEF\xBF\xBD"
         "b"}}},
      {"a long list keeps its first items and counts the rest",
       {{"records", Items(30, "r")}},
       {{"records",
         [] {
           // 30 items exceed the cap of 25, so 24 stay and the mark takes the last place, counting
           // 30 - 24 = 6.
           json::Value v = Items(24, "r");
           v.push_back("... 6 more");
           return v;
         }()}}},
      {"a list of exactly the limit stays", {{"records", Items(25, "r")}}, {{"records", Items(25, "r")}}},
      {"an object keeps its first members and counts the rest", many_keys, first_keys},
      {"lists and objects nested too deep are left out", Parsed(R"({"a":{"b":{"c":{"d":{"e":1},"f":[1],"g":2}}}})"),
       Parsed(R"({"a":{"b":{"c":{"...":2,"g":2}}}})")},
      {"numbers JSON cannot hold become null",
       {{"cpu", std::nan("")}, {"hot", std::numeric_limits<double>::infinity()}, {"ok", 1.5}},
       {{"cpu", nullptr}, {"hot", nullptr}, {"ok", 1.5}}},
      {"long, broken and mark keys are left out",
       {{"...", 1}, {std::string(65, 'k'), 2}, {"bad\xff", 3}, {"ok", 4}},
       {{"...", 3}, {"ok", 4}}},
      {"a list whose only item is too deep says so",
       {{"l", Parsed(R"([[[[1]]]])")}},
       Parsed(R"({"l":[[["... 1 more"]]]})")},
      {"anything but an object is no details", Parsed("[1,2]"), nullptr},
      {"null stays null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BoundDetails(c.in), c.want);
  }
}

// What users read (a certificate's expiry, a device's version) comes before
// the lists and objects beside it, however long those are.
TEST(BoundDetails, TextsAreKeptBeforeLongListsAndTheWholeStaysWithinItsBudget) {
  // Control characters take six bytes each once escaped, the worst case.
  const std::string hostile(600, '\x01');
  // Texts and numbers are placed first whatever their key order, so "subject" and "version" go in
  // before "names" and "nested" can use up the room.
  json::Value in = {{"expires_at", "2030-01-01T00:00:00Z"},
                    {"names", json::Value::array()},
                    {"nested", {{"more", json::Value::array()}}},
                    {"subject", hostile},
                    {"version", "7.1"}};
  // Each text is cut to 509 control characters and three dots: 509 * 6 + 3 + 2 quotes = 3,059
  // bytes. Forty of them would take over 120,000 bytes, so the budget of 16,384 ends each list
  // well before the cap of 25 items does.
  for (int i = 0; i < 40; ++i) {
    in["names"].push_back(hostile);
    in["nested"]["more"].push_back(hostile);
  }
  const json::Value out = BoundDetails(in);
  auto text = json::Encode(out);
  ASSERT_TRUE(text.ok());
  EXPECT_LE(text->size(), kMaxDetailsBytes);
  EXPECT_EQ(out["expires_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(out["version"], "7.1");
  EXPECT_EQ(out["subject"], CutText(hostile, kMaxDetailsTextChars));
  // Lists keep what fits of their start and count the rest.
  const json::Value& names = out["names"];
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), CutText(hostile, kMaxDetailsTextChars));
  // The last entry is the mark, so size() - 1 texts were kept; with four kept it reads "... 36
  // more".
  EXPECT_EQ(names.back(), fmt::format("... {} more", 40 - (names.size() - 1)));
  const json::Value& more = out["nested"]["more"];
  // One entry is enough here: "names" is filled first and can leave no room for another text, so
  // this list may hold just the mark "... 40 more".
  ASSERT_GE(more.size(), 1u);
  EXPECT_EQ(more.back(), fmt::format("... {} more", 40 - (more.size() - 1)));
}

TEST(BoundResult, CutsTheDiagnosticAsStoredAndBoundsTheDetails) {
  checkers::Result r;
  r.success = true;
  r.raw_success = true;
  r.duration = std::chrono::milliseconds(7);
  r.diagnostic = "container is in state \"" + std::string(1 << 20, 's') + "\" (expected running)";
  r.details = {{"container_state", std::string(1 << 20, 's')}};
  const checkers::Result out = BoundResult(r);
  // The opening words and the quote take 23 bytes, so 486 of the repeated letters fill the first
  // 509 places and the closing words are lost.
  EXPECT_EQ(out.diagnostic, "container is in state \"" + std::string(509 - 23, 's') + "...");
  EXPECT_EQ(out.details["container_state"], std::string(509, 's') + "...");
  // Only the diagnostic and the details may change; the outcome and the duration pass through as
  // they were.
  EXPECT_TRUE(out.success);
  EXPECT_TRUE(out.raw_success);
  EXPECT_EQ(out.duration, r.duration);
}

TEST(CutText, CutsLongTextsOnCodePointsAndReadsOnlyTheirStart) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes each
  std::string euros;
  for (int i = 0; i < 600; ++i) euros += euro;
  std::string kept;
  for (int i = 0; i < 509; ++i) kept += euro;
  EXPECT_EQ(CutText(euros, 512), kept + "...");
  // Only the start of a long text is read; a character it breaks lies past
  // the cut.
  EXPECT_EQ(CutText(euros + std::string(1 << 20, 'x'), 512), kept + "...");
  // The prefix read is (512 + 1) * 4 = 2,052 bytes, so it ends after the first byte of the euro
  // sign. That broken byte becomes U+FFFD at place 2,052, far past the cut at 509, and never
  // shows.
  EXPECT_EQ(CutText(std::string(2051, 'x') + euros, 512), std::string(509, 'x') + "...");
  EXPECT_EQ(CutText("", 512), "");
  EXPECT_EQ(CutText("ab\xC3", 512), "ab\xEF\xBF\xBD");
}

// Builds a certificate with n host names and returns the details the checker extracts from it, as
// JSON text, so the test uses the shape that code produces and not a copy written by hand.
std::string CertificateNames(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back(fmt::format("host-{:05}.example.test", i));
  const checkers::testing::TestCert c =
      checkers::testing::MakeCert({.common_name = "big.example.test", .dns_names = names});
  const checkers::CertificateValidity v = checkers::JudgeValidity(c.cert.get(), Time::Now());
  json::Value details = checkers::ExtractPeerCertificateDetails(
      c.cert.get(), v.days_remaining, v.expired, v.not_yet_valid, {0x0304, 0x1301, "TLS_AES_128_GCM_SHA256"});
  details["status_code"] = 200;
  return details.dump();
}

// What targets made checkers report: every heartbeat built from it fits what
// clients read, and still carries what users look at.
TEST(BoundResult, EveryLiveHeartbeatOfHugeCheckerOutputsFitsTheClientsLimit) {
  const std::string mb(1 << 20, 'M');
  struct Case {
    const char* what;
    json::Value details;
    std::string diagnostic;
    // Runs on the details parsed back from the encoded message, so it sees what a client would.
    std::function<void(const json::Value&)> readers_find;
  } cases[] = {
      {"a UniFi device answering a 2 MB model",
       {{"device_type", "unifi"},
        {"model", "U6-LR" + std::string(2 << 20, 'u')},
        {"version", "6.5.28"},
        {"uptime_seconds", 86400},
        {"cpu_load_percent", 3.5},
        {"connected_clients", 12}},
       "",
       [](const json::Value& d) {
         EXPECT_TRUE(d["model"].get<std::string>().starts_with("U6-LR"));
         EXPECT_TRUE(d["model"].get<std::string>().ends_with("..."));
         EXPECT_EQ(d["version"], "6.5.28");
         EXPECT_EQ(d["connected_clients"], 12);
       }},
      {"a MikroTik answering a 1 MB board name and version",
       {{"device_type", "mikrotik"}, {"model", mb}, {"version", mb}, {"memory_total_bytes", 1 << 30}},
       "",
       [](const json::Value& d) {
         EXPECT_EQ(d["model"].get<std::string>().size(), 512u);
         EXPECT_EQ(d["memory_total_bytes"], 1 << 30);
       }},
      {"a certificate with 6,000 names", Parsed(CertificateNames(6000)), "",
       [](const json::Value& d) {
         EXPECT_EQ(d["status_code"], 200);
         const auto cert = types::ExtractTLSCertificate(d);
         // A fatal assertion here returns from the lambda only: it keeps the lines below from
         // using an empty cert, and the next case still runs.
         ASSERT_TRUE(cert.has_value());
         EXPECT_EQ(cert->subject, "big.example.test");
         EXPECT_EQ(cert->days_remaining, 30);
         // The mark counts as a name: 24 hosts and the mark make 25, and 6000 - 24 = 5976 are
         // reported as left out.
         ASSERT_EQ(cert->dns_names.size(), kMaxDetailsListItems);
         EXPECT_EQ(cert->dns_names.front(), "host-00000.example.test");
         EXPECT_EQ(cert->dns_names.back(), "... 5976 more");
       }},
      {"a huge TXT record among many",
       {{"records", {"v=spf1 " + mb, "short"}}},
       "",
       [](const json::Value& d) {
         EXPECT_TRUE(d["records"][0].get<std::string>().starts_with("v=spf1 MMM"));
         EXPECT_EQ(d["records"][1], "short");
       }},
      {"ten thousand A records",
       {{"records", Items(10000, "10.0.0.")}},
       "",
       [](const json::Value& d) { EXPECT_EQ(d["records"].back(), "... 9976 more"); }},
      {"a 1 MB diagnostic quoting what the target said",
       {{"container_state", mb}},
       "container is in state \"" + std::string(1 << 20, '<') + "\" (expected running)",
       [](const json::Value& d) { EXPECT_TRUE(d.contains("container_state")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkers::Result r;
    r.diagnostic = c.diagnostic;
    r.details = c.details;
    const checkers::Result bounded = BoundResult(std::move(r));
    // An id of 20 characters and a latency of 10 digits make the fixed fields long, so the limit
    // is tested near its worst case.
    const std::string message = EncodeHeartbeat({.monitor_id = std::numeric_limits<int64_t>::min(),
                                                 .status = "pending",
                                                 .latency_ms = std::numeric_limits<int32_t>::max(),
                                                 .msg = bounded.diagnostic,
                                                 .timestamp = Time::Now().Local(),
                                                 .details = bounded.details});
    EXPECT_LE(message.size(), kMaxLiveMessageBytes);
    const json::Value sent = Parsed(message);
    // A message without details would meet the size limit as well, so their presence is checked
    // separately.
    ASSERT_TRUE(sent.contains("details")) << "the last guard had to drop them";
    c.readers_find(sent["details"]);
  }
}

}  // namespace
}  // namespace ostrel::monitors
