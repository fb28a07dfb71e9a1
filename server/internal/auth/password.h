// Password storage: Argon2id hashes in the usual
// "$argon2id$v=19$m=..,t=..,p=..$salt$key" text, with a bound on how many
// hashes run at once (each takes Memory KiB) and on how many sign-ins may
// wait for one.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::auth {

struct Argon2Params {
  uint32_t memory = 65536;  // KiB
  uint32_t iterations = 3;
  uint8_t parallelism = 4;
  uint32_t salt_length = 16;
  uint32_t key_length = 32;
};
inline Argon2Params DefaultArgon2Params() { return {}; }

// The CPUs this process may run on (its affinity mask), at least 1.
int UsableCpus();

// How many computations of params may run at once on cpus CPUs, at most
// limit: as many as keep every CPU busy, so that a flood of sign-ins takes
// no more of the CPUs than one at a time would, and other work stays fast.
int HashSlotsFor(const Argon2Params& params, int cpus, int limit);

// "password must be at least 12 characters"; test with Is.
const Error& ErrPasswordTooShort();
// ErrPasswordTooShort for a password under 12 bytes, which Hash refuses;
// for callers that must refuse it before asking for anything more.
Error CheckPasswordLength(std::string_view password);
// "password does not match".
const Error& ErrPasswordMismatch();
// "invalid password hash format".
const Error& ErrInvalidHash();
// "password hashing busy; please try again later": a sign-in found the
// line of waiting hashes full and was refused without hashing.
const Error& ErrHashingBusy();

// How a computation waits for a slot: as long as its context lasts, or, for
// sign-ins (which anyone may send), only when few others are waiting.
enum class SlotWait { kUnbounded, kBounded };

struct VerifyResult {
  bool matches = false;
  bool needs_rehash = false;  // stored cost below this manager's parameters
};

class PasswordManager {
 public:
  // limit: how many Argon2id computations may run at once; bounded waits
  // are refused once kWaitingPerSlot times as many are waiting. Each
  // computation runs on at most UsableCpus() threads.
  PasswordManager(Argon2Params params, int limit);
  // Computations still running, abandoned by their callers, finish after.
  ~PasswordManager();
  PasswordManager(const PasswordManager&) = delete;
  PasswordManager& operator=(const PasswordManager&) = delete;
  static constexpr int kWaitingPerSlot = 4;

  // Passwords are measured in bytes. Waits for a slot while ctx lasts.
  // Errors: ErrPasswordTooShort, "generating salt: %w", ctx's error.
  Result<std::string> Hash(std::string_view password, const Context& ctx = {});

  // Errors: ErrInvalidHash (also for hashes whose salt or key is too short to
  // be trusted), ErrPasswordMismatch, and while waiting for a slot
  // ErrHashingBusy (bounded waits only) or ctx's error.
  Result<VerifyResult> Verify(std::string_view password, std::string_view encoded, const Context& ctx = {},
                              SlotWait wait = SlotWait::kUnbounded);

  // One bounded verification against a fixed hash, so that an unknown user
  // name costs as much as a known one. Errors: those of waiting for a slot.
  Error DummyVerify(std::string_view password, const Context& ctx);

  // The slots and the memory kept between computations, shared with every
  // computation in progress.
  struct Line;

  // A hashing slot, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class PasswordManager;
    explicit Slot(std::shared_ptr<Line> line) : line_(std::move(line)) {}
    std::shared_ptr<Line> line_;
  };
  // Waits for a slot as every computation here does (tests hold slots with
  // it to fill the line). Errors: ErrHashingBusy (bounded waits only), ctx's
  // error.
  Result<Slot> TakeSlot(const Context& ctx, SlotWait wait);

  // From now on no computation waits for a slot (the server is stopping):
  // those waiting, and later ones that find none free, fail with
  // ErrHashingBusy at once. Running ones go on.
  void StopWaiting();

  const Argon2Params& params() const { return params_; }
  // How many computations wait for a slot now.
  int Waiting();

 private:
  struct Computation;

  // Derives key (sized already) from password and salt. A caller whose ctx
  // ends while the computation runs stops waiting for it and gets ctx's
  // error; the computation, which cannot be interrupted, finishes on its
  // own thread and only then gives its slot back.
  Error Derive(const Context& ctx, SlotWait wait, std::string_view password, std::string_view salt, uint32_t memory,
               uint32_t iterations, uint32_t parallelism, std::string& key);
  Result<std::string> MakeHash(std::string_view password, const Context& ctx, SlotWait wait);

  Argon2Params params_;
  const std::shared_ptr<Line> line_;

  std::mutex dummy_mu_;
  std::string dummy_hash_;  // guarded by dummy_mu_; empty until made
};

}  // namespace ostrel::auth
