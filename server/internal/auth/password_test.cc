#include "server/internal/auth/password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "server/internal/auth/throttle.h"

namespace ostrel::auth {
namespace {

// Cheap parameters for the tests that do not check compatibility.
Argon2Params Small() { return Argon2Params{.memory = 64, .iterations = 1, .parallelism = 1}; }

// Runs Debian's argon2 tool: the password on standard input, the encoded hash on output.
std::string ArgonCli(const std::string& password, const std::string& salt, const std::string& args) {
  std::string cmd = "printf '%s' '" + password + "' | argon2 '" + salt + "' " + args + " -e";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Password, HashesInTheUsualTextAndVerifies) {
  PasswordManager pm(DefaultArgon2Params(), 2);
  auto h = pm.Hash("correct horse battery");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  ASSERT_EQ(h->rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << *h;
  std::string tail = h->substr(std::string("$argon2id$v=19$m=65536,t=3,p=4$").size());
  EXPECT_EQ(tail.size(), 22u + 1 + 43u);  // salt, "$", key
  auto ok = pm.Verify("correct horse battery", *h);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->matches);
  EXPECT_FALSE(ok->needs_rehash);
  EXPECT_TRUE(pm.Verify("correct horse batterY", *h).error().Is(ErrPasswordMismatch()));
}

TEST(Password, CompatibleWithTheArgon2Tool) {
  PasswordManager pm(DefaultArgon2Params(), 2);
  // Ours verifies theirs.
  std::string theirs = ArgonCli("hunter2hunter2", "saltsaltsaltsalt", "-id -t 3 -k 65536 -p 4 -l 32");
  ASSERT_EQ(theirs.rfind("$argon2id$v=19$m=65536,t=3,p=4$", 0), 0u) << "argon2 tool missing? " << theirs;
  auto v = pm.Verify("hunter2hunter2", theirs);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(v->matches);

  // Both write the same text shape, so each reads the other's hashes.
  auto ours = pm.Hash("hunter2hunter2");
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(ours->size(), theirs.size());
  std::string cli = ArgonCli("pw-with-12-bytes", "abcdefghijklmnop", "-id -t 1 -k 64 -p 1 -l 32");
  PasswordManager small(Small(), 1);
  auto match = small.Verify("pw-with-12-bytes", cli);
  ASSERT_TRUE(match.ok()) << cli;
  EXPECT_TRUE(match->matches);
}

// While a slot is taken the working memory of one computation is kept for
// the next, so each runs over what the last one left there.
TEST(Password, KeptMemoryGivesTheSameResults) {
  const std::string cli = ArgonCli("pw-with-12-bytes", "abcdefghijklmnop", "-id -t 1 -k 64 -p 1 -l 32");
  PasswordManager pm(Small(), 2);
  auto held = pm.TakeSlot(Context::Background(), SlotWait::kUnbounded);  // the line is never idle
  ASSERT_TRUE(held.ok());
  for (const char* other : {"another-password-1", "another-password-2"}) {
    auto v = pm.Verify("pw-with-12-bytes", cli);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_TRUE(v->matches);
    auto h = pm.Hash(other);
    ASSERT_TRUE(h.ok());
    EXPECT_TRUE(pm.Verify(other, *h).ok());
    EXPECT_TRUE(pm.Verify("pw-with-12-bytes", *h).error().Is(ErrPasswordMismatch()));
  }
}

TEST(Password, LengthIsCountedInBytes) {
  PasswordManager pm(Small(), 1);
  EXPECT_TRUE(pm.Hash("12345678901").error().Is(ErrPasswordTooShort()));
  EXPECT_TRUE(pm.Hash("123456789012").ok());
  EXPECT_TRUE(pm.Hash("ééééé12").ok());  // 7 characters, 12 bytes
  EXPECT_EQ(pm.Hash("").error().Text(), "password must be at least 12 characters");
}

TEST(Password, MalformedStoredHashesNeverVerify) {
  PasswordManager pm(Small(), 1);
  auto good = pm.Hash("a-good-password");
  ASSERT_TRUE(good.ok());
  std::string salt_key = good->substr(good->find("p=1$") + 4);
  const std::string key43(43, 'A');
  std::string cases[] = {
      "$argon2id$v=18$m=64,t=1,p=1$" + salt_key,
      "$argon2id$v=19$m=64,t=1,p=1",
      "$argon2i$v=19$m=64,t=1,p=1$" + salt_key,
      "$argon2id$v=19$m=64,t=1,p=256$" + salt_key,
      "$argon2id$v=19$m=64,t=0,p=1$" + salt_key,  // libargon2 refuses t=0
      "$argon2id$v=19$m=64,t=1,p=0$" + salt_key,
      "$argon2id$v=19$m=64;t=1;p=1$" + salt_key,
      "$argon2id$v=19$m=64,t=1,p=1$$" + key43,                            // empty salt
      "$argon2id$v=19$m=64,t=1,p=1$c2FsdA$" + key43,                      // 4-byte salt
      "$argon2id$v=19$m=64,t=1,p=1$" + salt_key.substr(0, 22) + "$",      // empty key
      "$argon2id$v=19$m=64,t=1,p=1$" + salt_key.substr(0, 22) + "$AAAA",  // 3-byte key
      "$argon2id$v=19$m=64,t=1,p=1$" + salt_key + "=",
      "x$argon2id$v=19$m=64,t=1,p=1$" + salt_key,
      "",
  };
  for (const std::string& h : cases) {
    auto v = pm.Verify("a-good-password", h);
    ASSERT_FALSE(v.ok()) << h;
    EXPECT_TRUE(v.error().Is(ErrInvalidHash())) << h << " -> " << v.error().Text();
  }
}

TEST(Password, WeakerStoredParametersAskForRehash) {
  PasswordManager weak(Argon2Params{.memory = 32, .iterations = 1, .parallelism = 1}, 1);
  PasswordManager pm(Small(), 1);
  auto h = weak.Hash("rehash-me-please");
  ASSERT_TRUE(h.ok());
  auto v = pm.Verify("rehash-me-please", *h);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->matches);
  EXPECT_TRUE(v->needs_rehash);
}

TEST(Password, DummyVerifyCostsAVerification) {
  PasswordManager pm(Small(), 1);
  EXPECT_FALSE(pm.DummyVerify("whatever", {}));  // computes the dummy hash once, must not crash
  EXPECT_FALSE(pm.DummyVerify("whatever", {}));
  // A first attempt whose client has left makes nothing; the next one does.
  PasswordManager fresh(Small(), 1);
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  EXPECT_TRUE(fresh.DummyVerify("whatever", gone).Is(ErrCanceled()));
  EXPECT_FALSE(fresh.DummyVerify("whatever", {}));
}

TEST(Password, SignInsPastTheLineAreTurnedAwayAndLeaversDropOut) {
  // One slot, held for a good while by each computation.
  PasswordManager pm(Argon2Params{.memory = 65536, .iterations = 12, .parallelism = 1}, 1);
  auto hash = pm.Hash("a password of some length");
  ASSERT_TRUE(hash.ok());
  Context clients = Context::Background().WithCancel();
  std::vector<Error> results(1 + PasswordManager::kWaitingPerSlot);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&] {
      auto v = pm.Verify("a password of some length", *hash, clients, SlotWait::kBounded);
      r = v.ok() ? Error() : v.error();
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pm.Waiting() < PasswordManager::kWaitingPerSlot && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(pm.Waiting(), PasswordManager::kWaitingPerSlot);

  // The line is full: a sign-in is refused at once; other hashing still waits.
  auto busy = pm.Verify("a password of some length", *hash, {}, SlotWait::kBounded);
  EXPECT_TRUE(!busy.ok() && busy.error().Is(ErrHashingBusy()));
  auto waited = pm.Verify("a password of some length", *hash,
                          Context::Background().WithTimeout(std::chrono::milliseconds(50)), SlotWait::kUnbounded);
  EXPECT_TRUE(!waited.ok() && waited.error().Is(ErrDeadlineExceeded()));

  // Their clients leave: the waiting ones give up without hashing, and the
  // one whose hash runs stops waiting for it at once.
  clients.Cancel();
  for (auto& t : threads) t.join();
  int canceled = 0;
  for (const auto& r : results) canceled += r.Is(ErrCanceled());
  EXPECT_EQ(canceled, 1 + PasswordManager::kWaitingPerSlot);
  EXPECT_EQ(pm.Waiting(), 0);
  // The abandoned hash still holds its slot until it ends.
  auto during = pm.TakeSlot(Context::Background().WithTimeout(std::chrono::milliseconds(50)), SlotWait::kUnbounded);
  EXPECT_TRUE(!during.ok() && during.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(pm.TakeSlot(Context::Background().WithTimeout(std::chrono::seconds(60)), SlotWait::kUnbounded).ok());
}

TEST(Password, AWaiterThatGivesUpPassesTheFreedSlotOn) {
  // The first in line is woken for the freed slot just as its deadline
  // passes; the one behind it must get the slot rather than sleep on.
  using std::chrono::steady_clock;
  PasswordManager pm(Small(), 1);
  int rounds = 0;
  for (int attempt = 0; attempt < 20 && rounds < 3; ++attempt) {
    std::optional<Result<PasswordManager::Slot>> held(pm.TakeSlot({}, SlotWait::kUnbounded));
    ASSERT_TRUE(held->ok());
    auto deadline = steady_clock::now() + std::chrono::milliseconds(200);
    Error first_err;
    std::thread first([&] {
      auto slot = pm.TakeSlot(Context::Background().WithDeadline(deadline), SlotWait::kUnbounded);
      first_err = slot.ok() ? Error() : slot.error();
    });
    while (pm.Waiting() < 1) std::this_thread::yield();
    Context second_ctx = Context::Background().WithCancel();
    std::promise<bool> second_got;
    std::thread second([&] { second_got.set_value(pm.TakeSlot(second_ctx, SlotWait::kUnbounded).ok()); });
    while (pm.Waiting() < 2 && steady_clock::now() < deadline) std::this_thread::yield();
    const bool both_waiting = pm.Waiting() == 2 && steady_clock::now() < deadline;
    while (steady_clock::now() < deadline) {
    }
    held.reset();
    auto got = second_got.get_future();
    bool in_time = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    second_ctx.Cancel();
    first.join();
    second.join();
    EXPECT_TRUE(first_err.Is(ErrDeadlineExceeded()));
    if (!both_waiting) continue;  // too slow to line up on this machine: try again
    ++rounds;
    EXPECT_TRUE(in_time && got.get()) << "round " << rounds;
  }
  EXPECT_EQ(rounds, 3);
}

// As many hashes run at once as keep the usable CPUs busy, each on at most
// that many threads: a flood of sign-ins takes no more CPU than one would.
TEST(Password, AsManyHashesAtOnceAsKeepTheCpusBusy) {
  struct Case {
    uint8_t parallelism;
    int cpus, limit, want;
  };
  const Case cases[] = {
      {4, 1, 4, 1}, {4, 2, 4, 1}, {4, 8, 4, 2}, {4, 16, 4, 4}, {4, 64, 4, 4},
      {1, 2, 4, 2}, {1, 8, 4, 4}, {4, 8, 1, 1}, {4, 3, 4, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashSlotsFor(Argon2Params{.parallelism = c.parallelism}, c.cpus, c.limit), c.want)
        << "p=" << int(c.parallelism) << " cpus=" << c.cpus << " limit=" << c.limit;
  }
  EXPECT_GE(UsableCpus(), 1);
}

// A stopping server refuses the computations still waiting at once; the
// running ones finish.
TEST(Password, AStoppedLineRefusesItsWaiters) {
  PasswordManager pm(Small(), 1);
  std::optional<Result<PasswordManager::Slot>> held(pm.TakeSlot({}, SlotWait::kUnbounded));
  ASSERT_TRUE(held->ok());
  Error waited;
  std::thread waiter([&] {
    auto slot = pm.TakeSlot({}, SlotWait::kUnbounded);
    waited = slot.ok() ? Error() : slot.error();
  });
  while (pm.Waiting() < 1) std::this_thread::yield();
  pm.StopWaiting();
  waiter.join();
  EXPECT_TRUE(waited.Is(ErrHashingBusy())) << waited.Text();
  EXPECT_TRUE(pm.Verify("whatever-password", "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHRzYWx0$" + std::string(43, 'A'))
                  .error()
                  .Is(ErrHashingBusy()));
  held.reset();  // a free slot is still used
  EXPECT_TRUE(pm.Hash("a password of some length").ok());
}

// --- throttles -----------------------------------------------------------------

struct FakeClock {
  SteadyClock::time_point now = SteadyClock::time_point() + std::chrono::hours(1);
  ClockFn Fn() {
    return [this] { return now; };
  }
};

TEST(IPThrottler, SlidingWindowAdmitsThirtyPerMinute) {
  FakeClock clock;
  IPThrottler t(30, std::chrono::seconds(60), clock.Fn(), std::chrono::nanoseconds::zero());
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(t.Allow("192.0.2.1")) << i;
    clock.now += std::chrono::seconds(1);
  }
  EXPECT_FALSE(t.Allow("192.0.2.1"));  // the 31st within 60 s
  EXPECT_FALSE(t.Allow("192.0.2.1"));  // refusals are not recorded...
  EXPECT_TRUE(t.Allow("192.0.2.2"));
  clock.now += std::chrono::seconds(30);  // ...so the oldest leaving the window frees a slot
  EXPECT_TRUE(t.Allow("192.0.2.1"));
  EXPECT_FALSE(t.Allow("192.0.2.1"));
  EXPECT_TRUE(t.Allow(""));

  clock.now += std::chrono::minutes(2);
  t.Cleanup();
  EXPECT_EQ(t.Size(), 0u);
}

TEST(IPThrottler, DefaultsForNonPositiveSettings) {
  FakeClock clock;
  IPThrottler t(0, std::chrono::seconds(0), clock.Fn(), std::chrono::nanoseconds::zero());
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.Allow("k"));
  EXPECT_FALSE(t.Allow("k"));
  clock.now += std::chrono::seconds(61);
  EXPECT_TRUE(t.Allow("k"));
}

TEST(IPThrottler, CleanupTaskRuns) {
  FakeClock clock;
  IPThrottler t(30, std::chrono::seconds(60), clock.Fn(), std::chrono::milliseconds(10));
  EXPECT_TRUE(t.Allow("k"));
  clock.now += std::chrono::minutes(5);
  for (int i = 0; i < 200 && t.Size() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(t.Size(), 0u);
}

// The delay of the next attempt on name (its place given back at once).
std::chrono::milliseconds NextDelay(AccountThrottler& t, std::string_view name) {
  auto turn = t.Admit(name);
  EXPECT_TRUE(turn.has_value()) << name;
  return turn ? turn->delay() : std::chrono::milliseconds(-1);
}

TEST(AccountThrottler, DelayScheduleResetAndSuccess) {
  using std::chrono::milliseconds;
  FakeClock clock;
  AccountThrottler t(clock.Fn());
  milliseconds want[] = {milliseconds(0),    milliseconds(0),    milliseconds(200),  milliseconds(400),
                         milliseconds(800),  milliseconds(1600), milliseconds(3200), milliseconds(5000),
                         milliseconds(5000), milliseconds(5000)};
  for (milliseconds w : want) {
    EXPECT_EQ(NextDelay(t, "admin"), w);
    clock.now += std::chrono::seconds(1);
  }
  for (int i = 10; i < 100; ++i) EXPECT_EQ(NextDelay(t, "admin"), milliseconds(5000));

  t.RecordSuccess("admin");
  EXPECT_EQ(NextDelay(t, "admin"), milliseconds(0));
  EXPECT_EQ(NextDelay(t, "admin"), milliseconds(0));
  EXPECT_EQ(NextDelay(t, "admin"), milliseconds(200));

  clock.now += std::chrono::minutes(16);  // quiet long enough: counting starts again
  EXPECT_EQ(NextDelay(t, "admin"), milliseconds(0));
  EXPECT_EQ(t.Size(), 1u);
  clock.now += std::chrono::minutes(16);
  EXPECT_EQ(NextDelay(t, "other"), milliseconds(0));
  EXPECT_EQ(t.Size(), 1u);  // the stale entry was dropped
}

// Only a few attempts on one name, and a bounded number in all, may wait at
// once; the rest are refused without waiting, and counted.
TEST(AccountThrottler, FewAttemptsWaitAtOnce) {
  FakeClock clock;
  AccountThrottler t(clock.Fn());
  std::vector<AccountThrottler::Turn> held;
  // The first two attempts wait nothing, so they need no place.
  for (int i = 0; i < 2; ++i) held.push_back(*t.Admit("admin"));
  EXPECT_EQ(t.Waiting(), 0);
  for (int i = 0; i < AccountThrottler::kWaitingPerName; ++i) {
    auto turn = t.Admit("admin");
    ASSERT_TRUE(turn.has_value()) << i;
    held.push_back(std::move(*turn));
  }
  EXPECT_EQ(t.Waiting(), AccountThrottler::kWaitingPerName);
  EXPECT_FALSE(t.Admit("admin").has_value());
  EXPECT_FALSE(t.Admit("admin").has_value());
  EXPECT_EQ(NextDelay(t, "other"), std::chrono::milliseconds(0));  // other names go on

  // A success while attempts wait clears the count but not their places.
  t.RecordSuccess("admin");
  EXPECT_EQ(t.Waiting(), AccountThrottler::kWaitingPerName);
  held.clear();
  EXPECT_EQ(t.Waiting(), 0);
  EXPECT_EQ(NextDelay(t, "admin"), std::chrono::milliseconds(0));
  EXPECT_EQ(NextDelay(t, "admin"), std::chrono::milliseconds(0));
}

TEST(AccountThrottler, RefusedAttemptsAreCounted) {
  FakeClock clock;
  AccountThrottler t(clock.Fn());
  std::vector<AccountThrottler::Turn> held;
  for (int i = 0; i < 4; ++i) held.push_back(*t.Admit("admin"));  // 0, 0, 200 ms, 400 ms
  EXPECT_FALSE(t.Admit("admin").has_value());                     // the 5th
  held.pop_back();
  EXPECT_EQ(NextDelay(t, "admin"), std::chrono::milliseconds(1600));  // the 6th
}

TEST(AccountThrottler, BoundedPlacesAcrossNames) {
  FakeClock clock;
  AccountThrottler t(clock.Fn());
  auto waiting_turn = [&](const std::string& name) {
    (void)t.Admit(name);
    (void)t.Admit(name);
    return t.Admit(name);
  };
  std::vector<AccountThrottler::Turn> held;
  for (int i = 0; i < AccountThrottler::kWaitingInAll; ++i) {
    auto turn = waiting_turn("name-" + std::to_string(i));
    ASSERT_TRUE(turn.has_value()) << i;
    held.push_back(std::move(*turn));
  }
  EXPECT_FALSE(waiting_turn("one-more").has_value());
  held.pop_back();
  EXPECT_TRUE(t.Admit("one-more").has_value());
}

TEST(AccountThrottler, WaitEndsWithTheDelayTheContextOrTheStop) {
  AccountThrottler t;
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(t.Admit("admin")->Wait(Context::Background()));
  auto started = SteadyClock::now();
  EXPECT_FALSE(t.Admit("admin")->Wait(Context::Background()));  // 200 ms
  EXPECT_GE(SteadyClock::now() - started, std::chrono::milliseconds(200));

  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Error err = t.Admit("admin")->Wait(ctx);
  EXPECT_TRUE(err.Is(ErrCanceled()));
  EXPECT_EQ(err.Text(), "throttle interrupted: context canceled");

  // A stop ends the waits under way and every later one.
  for (int i = 0; i < 8; ++i) (void)t.Admit("admin");  // from now on, 5 s each
  std::vector<std::future<Error>> waits;
  for (int i = 0; i < AccountThrottler::kWaitingPerName; ++i) {
    waits.push_back(std::async(std::launch::async, [&t] { return t.Admit("admin")->Wait(Context::Background()); }));
  }
  for (int i = 0; i < 500 && t.Waiting() < AccountThrottler::kWaitingPerName; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  started = SteadyClock::now();
  t.StopWaiting();
  for (auto& w : waits) EXPECT_TRUE(w.get().Is(ErrThrottleStopped()));
  EXPECT_LT(SteadyClock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(t.Admit("admin")->Wait(Context::Background()).Is(ErrThrottleStopped()));
}

}  // namespace
}  // namespace ostrel::auth
