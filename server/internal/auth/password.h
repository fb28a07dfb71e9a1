// Password storage: Argon2id hashes in the usual
// "$argon2id$v=19$m=..,t=..,p=..$salt$key" text, with a bound on how many
// hashes run at once (each takes Memory KiB).
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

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
// "password does not match".
const Error& ErrPasswordMismatch();
// "invalid password hash format".
const Error& ErrInvalidHash();

struct VerifyResult {
  bool matches = false;
  bool needs_rehash = false;  // stored cost below this manager's parameters
};

class PasswordManager {
 public:
  // limit: how many Argon2id computations may run at once.
  PasswordManager(Argon2Params params, int limit);

  // Passwords are measured in bytes. Errors: ErrPasswordTooShort,
  // "generating salt: %w".
  Result<std::string> Hash(std::string_view password);

  // Errors: ErrInvalidHash (also for hashes whose salt or key is too short to
  // be trusted), ErrPasswordMismatch.
  Result<VerifyResult> Verify(std::string_view password, std::string_view encoded);

  // One verification against a fixed hash, so that an unknown user name
  // costs as much as a known one.
  void DummyVerify(std::string_view password);

  const Argon2Params& params() const { return params_; }

 private:
  Error Derive(std::string_view password, std::string_view salt, uint32_t memory, uint32_t iterations,
               uint32_t parallelism, std::string& key);

  Argon2Params params_;
  std::counting_semaphore<1024> slots_;
  std::once_flag dummy_once_;
  std::string dummy_hash_;  // set once under dummy_once_
};

}  // namespace ostrel::auth
