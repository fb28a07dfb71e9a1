// Password storage: Argon2id hashes in the usual
// "$argon2id$v=19$m=..,t=..,p=..$salt$key" text, with a bound on how many
// hashes run at once (each takes Memory KiB) and on how many sign-ins may
// wait for one.
//
// Thread-safe.
#pragma once

#include <condition_variable>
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
  // are refused once kWaitingPerSlot times as many are waiting.
  PasswordManager(Argon2Params params, int limit);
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

  // A hashing slot, given back when destroyed.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->ReleaseSlot();
    }

   private:
    friend class PasswordManager;
    explicit Slot(PasswordManager* owner) : owner_(owner) {}
    PasswordManager* owner_;
  };
  // Waits for a slot as every computation here does (tests hold slots with
  // it to fill the line). Errors: ErrHashingBusy (bounded waits only), ctx's
  // error.
  Result<Slot> TakeSlot(const Context& ctx, SlotWait wait);

  const Argon2Params& params() const { return params_; }
  // How many computations wait for a slot now.
  int Waiting();

 private:
  Error Derive(const Context& ctx, SlotWait wait, std::string_view password, std::string_view salt, uint32_t memory,
               uint32_t iterations, uint32_t parallelism, std::string& key);
  Result<std::string> MakeHash(std::string_view password, const Context& ctx, SlotWait wait);
  void ReleaseSlot();
  // Argon2's memory callbacks, for the manager whose computation runs on
  // the calling thread.
  static int Allocate(uint8_t** memory, size_t bytes);
  static void Deallocate(uint8_t* memory, size_t bytes);

  Argon2Params params_;
  const int slots_;
  const int max_waiting_;

  std::mutex slots_mu_;
  // Guarded by slots_mu_:
  std::condition_variable slot_freed_;
  int free_slots_;
  int waiting_ = 0;
  // Working memory of finished computations, kept for the next while others
  // wait: a hash's tens of MiB, mapped and faulted in anew each time, cost
  // the whole process kernel time under a flood of sign-ins. Given back once
  // no computation runs or waits.
  struct Block {
    uint8_t* data;
    size_t size;
  };
  std::vector<Block> kept_;
  // kept_, when no computation runs or waits.
  std::vector<Block> TakeKeptIfIdleLocked();

  std::mutex dummy_mu_;
  std::string dummy_hash_;  // guarded by dummy_mu_; empty until made
};

}  // namespace ostrel::auth
