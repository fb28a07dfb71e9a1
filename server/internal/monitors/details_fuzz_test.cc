// A bounded fuzz run over the bounding of details: random details (deep,
// wide, long, with huge, broken and hostile texts and keys) and cut or
// flipped JSON texts of real checkers' details, from a fixed seed, must keep
// the properties of testing/details_fuzz_checks.h. Longer runs: the
// libFuzzer target in fuzz/.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/pkg/runtime/testing/fuzz.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/monitors/testing/details_fuzz_checks.h"

namespace ostrel::monitors {
namespace {

// All draws come from one engine in call order, so a seed fixes the whole sequence and a run
// number leads back to its details. Adding, dropping or reordering a draw changes everything
// generated after it. The standard leaves the distributions' algorithms open, so another standard
// library may give other details for the same seed.
class DetailsGenerator {
 public:
  explicit DetailsGenerator(uint32_t seed) : rng_(seed) {}

  json::Value Details() {
    json::Value d = json::Value::object();
    // Now and then a size far over every limit.
    const size_t members = Chance(20) ? 100 + Below(400) : Below(12);
    // Keys may repeat, and the later value then replaces the earlier, so the object can end up
    // with fewer members than were drawn.
    for (size_t i = 0; i < members; ++i) d[Key()] = Any(2);
    return d;
  }

 private:
  std::string Text() {
    std::string s = Words(Chance(100) ? 500 + Below(5000) : Below(40));
    if (Chance(500)) s += std::string(1 << 20, Chance(2) ? 'x' : '\x01');  // what a device might answer
    return s;
  }

  // Gives 0 to n - 1. Without the check for zero, n - 1 would wrap round to the largest size_t and
  // the range would be everything.
  size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(size_t one_in) { return Below(one_in) == 0; }

  // Up to most pieces of text a target might send, hostile ones among them.
  std::string Words(size_t most) {
    // No piece starts with a UTF-8 continuation byte, so the lone "\xC3" stays broken whichever
    // piece follows it. The euro sign and the emoji are whole characters of three and four bytes,
    // which a cut at a byte count could split.
    static const std::string kPieces[] = {"a",
                                          "host.example.test",
                                          "<&>",
                                          "\"\\",
                                          "\x01",
                                          "\x1b[2J",
                                          "\xff",
                                          "\xC3",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\xE2\x80\xA8",
                                          "... 3 more"};
    std::string s;
    for (size_t n = Below(most + 1); n > 0; --n) s += kPieces[Below(std::size(kPieces))];
    return s;
  }

  std::string Key() {
    // Five draws in eight give one of only a hundred short keys, so wide objects meet duplicates.
    // The others give the literal "...", 60 to 69 bytes of 'k', or arbitrary text that may be
    // empty or invalid UTF-8.
    switch (Below(8)) {
      case 0: return "...";
      case 1: return std::string(60 + Below(10), 'k');
      case 2: return Text();
      default: return "k" + std::to_string(Below(100));
    }
  }

  json::Value Any(size_t depth) {
    // Kinds 0 to 5 hold no children, which ends the recursion. Details starts at depth 2, so
    // containers appear at depths 2 to 7, at most seven levels with the details object itself.
    const size_t kind = depth > 7 ? Below(6) : Below(9);
    switch (kind) {
      case 0: return nullptr;
      case 1: return Chance(2);
      // The engine yields 32 bits, so this is never negative.
      case 2: return static_cast<int64_t>(rng_());
      // One of the three largest unsigned values, all beyond what int64_t can hold.
      case 3: return std::numeric_limits<uint64_t>::max() - Below(3);
      case 4: {
        // JSON has no form for NaN or infinity, so these exist only in values built in memory and
        // cannot come from parsed text.
        const double special[] = {std::nan(""), std::numeric_limits<double>::infinity(), -0.0, 1e308, 0.1};
        return Chance(2) ? special[Below(std::size(special))] : std::uniform_real_distribution<double>()(rng_);
      }
      case 5: return Text();
      case 6:
      case 7: {
        // A long list holds names; a short one anything.
        json::Value list = json::Value::array();
        // One list in ten gets 20 to 3019 texts and no nested containers, which keeps even the
        // longest list flat.
        if (Chance(10)) {
          // Long items only where the bounding looks.
          for (size_t n = 20 + Below(3000), i = 0; i < n; ++i)
            list.push_back(i < 40 && Chance(2) ? Words(300) : "n" + std::to_string(i) + ".example.test");
        } else {
          // Zero to four children, two on average, and each is a container in three cases of nine.
          // That is less than one further container per list, so trees usually stay small.
          for (size_t n = Below(5); n > 0; --n) list.push_back(Any(depth + 1));
        }
        return list;
      }
      default: {
        json::Value obj = json::Value::object();
        // The wide form draws 50 to 249 members, again without recursion.
        if (Chance(10)) {
          for (size_t n = 50 + Below(200); n > 0; --n)
            obj[Key()] = Chance(2) ? json::Value(static_cast<int64_t>(n)) : json::Value(Words(200));
        } else {
          for (size_t n = Below(5); n > 0; --n) obj[Key()] = Any(depth + 1);
        }
        return obj;
      }
    }
  }

  std::mt19937 rng_;
};

constexpr int kRuns = 1000;

TEST(DetailsFuzz, RandomDetailsKeepTheirProperties) {
  DetailsGenerator g(20261218);
  for (int i = 0; i < kRuns; ++i) {
    const json::Value details = g.Details();
    const std::string problem = testing::CheckBoundedDetails(details);
    // The texts may hold invalid UTF-8, on which a dump with the default handler throws. Replacing
    // the bad bytes keeps the failure report readable.
    ASSERT_EQ(problem, "") << "run " << i << ", details "
                           << details.dump(-1, ' ', false, json::Value::error_handler_t::replace).substr(0, 4000);
  }
}

// Texts a checker could have copied: real details mutated as a fuzzer
// would, lists and texts grown far past their limits among them.
TEST(DetailsFuzz, CutAndFlippedDetailsTextsKeepTheirProperties) {
  const std::vector<std::string> seeds = {
      R"({"cert":{"cipher_suite":"TLS_AES_128_GCM_SHA256","days_remaining":30,"dns_names":["a.test","*.b.test"],)"
      R"("expires_at":"2030-01-01T00:00:00Z","fingerprint_sha256":"AB:CD","ip_addresses":null,"is_expired":false,)"
      R"("is_not_yet_valid":false,"issuer":"CA","public_key_algorithm":"ECDSA","serial_number":"1001",)"
      R"("signature_algorithm":"ECDSA-SHA256","subject":"a.test","tls_version":"TLS 1.3",)"
      R"("valid_from":"2020-01-01T00:00:00Z"},"status_code":200})",
      R"({"connected_clients":12,"cpu_load_percent":3.5,"device_type":"unifi","memory_total_bytes":1073741824,)"
      R"("memory_used_bytes":536870912,"model":"U6-LR","temperature_c":41.5,"uptime_seconds":86400,"version":"6.5.28"})",
      R"({"records":["10 mx1.example.test","v=spf1 include:_spf.example.test ~all"]})",
      R"({"container_state":"exited","engine":"redis","port":6379,"protocol":"grpc"})",
  };
  const auto repeated = [](std::string_view piece, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // Each `"a.test",` is 9 bytes, so 4000 of them make 36000, more than kMaxLiveMessageBytes by
  // themselves. The trailing comma lets a run land before a list item and still leave valid JSON.
  // 1e400 is too large for a double, and the lone brackets unbalance the text.
  const std::vector<std::string> tokens = {repeated(R"("a.test",)", 200),
                                           repeated(R"("a.test",)", 4000),
                                           repeated("xxxxxxxx", 200),
                                           repeated("xxxxxxxx", 4000),
                                           "\\u0001",
                                           "\\ud83d\\ude00",
                                           "\xff",
                                           "1e400",
                                           "[",
                                           "{",
                                           "\"...\":",
                                           "\"\","};
  // The untouched seeds must pass first, so that a later failure can be put down to a mutation.
  for (const std::string& s : seeds) ASSERT_EQ(testing::CheckBoundedDetailsBytes(s), "") << s;
  ostrel::testing::Mutator m(seeds, tokens, 18122026);
  for (int i = 0; i < kRuns; ++i) {
    const std::string s = m.Next();
    const std::string problem = testing::CheckBoundedDetailsBytes(s);
    // Mutated input may hold any byte, so it is shown in hex: at most 2000 bytes, 4000 digits.
    ASSERT_EQ(problem, "") << "run " << i << ", input " << HexLower(s.substr(0, 2000));
  }
}

}  // namespace
}  // namespace ostrel::monitors
