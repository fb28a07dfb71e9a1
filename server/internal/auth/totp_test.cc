// One-time codes against RFC 6238's own vectors and Debian's oathtool, and
// the in-memory store of sign-ins waiting for them.
#include "server/internal/auth/totp.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "core/pkg/runtime/text.h"
#include "server/internal/auth/pending_two_factor.h"

namespace ostrel::auth {
namespace {

// oathtool's code for a base32 secret at a Unix time.
std::string OathtoolCode(const std::string& secret, int64_t unix_time) {
  // Error text is folded into the output, so a failed run shows its reason in the mismatch.
  std::string cmd = "oathtool --totp -b " + secret + " --now @" + std::to_string(unix_time) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[128];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = pclose(p);
  if (status != 0) return "oathtool failed (is it installed?): " + out;
  return std::string(TrimSpace(out));
}

TEST(Totp, Rfc6238Vectors) {
  // The SHA-1 vectors of RFC 6238 appendix B, last six of their eight digits.
  const std::string key = "12345678901234567890";
  struct Case {
    int64_t t;
    const char* code;
  } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // Second 59 is the last of step 1; 1111111109 and 1111111111 lie either side of the step border
  // at 1111111110.
  for (const Case& c : cases) EXPECT_EQ(TotpCode(key, TotpStep(Time::FromUnix(c.t))), c.code) << c.t;
}

TEST(Totp, AgreesWithOathtool) {
  for (std::string secret :
       {"JBSWY3DPEHPK3PXP", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U"}) {
    auto key = Base32Decode(secret);
    ASSERT_TRUE(key.ok()) << secret;
    // 0 and 29 share step 0 and 30 opens step 1, so both edges of a step are compared. The last
    // value is the current time, so that input changes from run to run.
    for (int64_t t : {int64_t{0}, int64_t{29}, int64_t{30}, int64_t{1767323045}, Time::Now().Unix()}) {
      EXPECT_EQ(TotpCode(*key, TotpStep(Time::FromUnix(t))), OathtoolCode(secret, t)) << secret << " at " << t;
    }
  }
}

TEST(Totp, Base32) {
  // Seven letters carry 35 bits, so 4 bytes come out and 3 bits are dropped. The refused rows have
  // a 1 or an 8, a letter after padding, or no data.
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"MZXW6YQ=", "foob"},  {"mzxw6yq", "foob"},  {"MZXW 6YQ=", "foob"}, {"MZXW6YTBOI======", "foobar"},
      {"MZXW6Y1=", nullptr}, {"MZXW6Y8", nullptr}, {"MZ=XW", nullptr},    {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = Base32Decode(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Totp, MatchesOneStepEitherWayAndOnlyAfterTheLastAccepted) {
  const std::string key = "12345678901234567890";
  // This is 5 seconds into step 58910768, clear of either border.
  Time now = Time::FromUnix(1767323045);
  int64_t step = TotpStep(now);
  // A last_step of 0 is far below the current step, so it rules nothing out. When last_step equals
  // the code's own step, the code is refused although it lies in the window; the step after it
  // still passes.
  struct Case {
    int64_t code_step;
    int64_t last_step;
    std::optional<int64_t> want;
  } cases[] = {
      {step - 1, 0, step - 1},
      {step, 0, step},
      {step + 1, 0, step + 1},
      {step - 2, 0, std::nullopt},
      {step + 2, 0, std::nullopt},
      {step, step, std::nullopt},
      {step - 1, step - 1, std::nullopt},
      {step + 1, step, step + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchTotp(key, TotpCode(key, c.code_step), now, c.last_step), c.want)
        << "code of step " << c.code_step - step << ", last " << c.last_step - step;
  }
  std::string good = TotpCode(key, step);
  // The first three have the wrong length; the other two have six characters and fail on the blank
  // and the letter.
  for (std::string bad :
       {std::string(""), good.substr(0, 5), good + "0", " " + good.substr(1), std::string("12345a")}) {
    EXPECT_EQ(MatchTotp(key, bad, now, 0), std::nullopt) << bad;
  }
}

TEST(PendingTwoFactorStore, TakenOnceExpiresAndSurvivesFewWrongCodes) {
  // The store's clock reads this variable by reference, so moving now ages the entries without
  // sleeping.
  SteadyClock::time_point now{std::chrono::hours(1)};
  PendingTwoFactors store([&now] { return now; });

  store.Add("a", 7);
  auto p = store.Take("a");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user_id, 7);
  EXPECT_FALSE(store.Take("a"));  // a token completes one sign-in

  store.Add("b", 8);
  // An entry exactly as old as its allowed life already counts as expired.
  now += kPendingTwoFactorLife;
  EXPECT_FALSE(store.Take("b"));

  store.Add("c", 9);
  // Each round takes the entry and puts it back after a wrong code, one time fewer than allowed.
  // The wrong code after the loop uses up the final attempt, so the entry is gone.
  for (int i = 1; i < kPendingTwoFactorAttempts; ++i) {
    auto c = store.Take("c");
    ASSERT_TRUE(c) << "wrong code " << i;
    store.ReturnAfterWrongCode("c", *c);
  }
  auto last = store.Take("c");
  ASSERT_TRUE(last);
  store.ReturnAfterWrongCode("c", *last);
  EXPECT_FALSE(store.Take("c"));

  store.Add("d", 1);
  now += kPendingTwoFactorLife;
  store.Add("e", 2);  // adding drops the expired ones
  EXPECT_EQ(store.Size(), 1u);
}

}  // namespace
}  // namespace ostrel::auth
