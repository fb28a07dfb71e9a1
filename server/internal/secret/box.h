// The secret box: opens secrets stored in the database as sealed envelopes.
//
// An envelope is "v1.<key id>.<nonce>.<ciphertext and tag>", the last two in
// URL-safe base64 without padding. It is AES-256-GCM under a key derived per
// purpose from the master key of its key id (HKDF-SHA-256), and is bound to the
// table, column and row it belongs to and to its key id: an envelope opens
// only where it was sealed for. A Box never changes after NewBox and is safe
// to use from any thread; copies share the keyring.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::secret {

// "invalid ciphertext format", "unknown key id in keyring",
// "decryption and authentication failed"; test with Error::Is.
const Error& ErrInvalidFormat();
const Error& ErrUnknownKey();
const Error& ErrDecrypt();

// The associated data an envelope is bound to.
struct AAD {
  std::string table;
  std::string column;
  std::string row_id;  // the row's id in decimal
  std::string key_id;

  std::string Format() const;  // "table:column:row_id:key_id"
};

using Keyring = std::map<std::string, std::string, std::less<>>;  // key id -> 32 bytes

class Box {
 public:
  // Plaintext of envelope, which must have been sealed for purpose, table,
  // column and row_id. Never returns part of a plaintext.
  Result<std::string> Decrypt(std::string_view envelope, std::string_view purpose, std::string_view table,
                              std::string_view column, std::string_view row_id) const;

  // Seals plaintext under the primary key with a fresh random nonce (the
  // server seals device credentials when a monitor is created).
  Result<std::string> Seal(std::string_view plaintext, std::string_view purpose, std::string_view table,
                           std::string_view column, std::string_view row_id) const;

  const std::string& primary_key_id() const;

 private:
  friend Result<Box> NewBox(std::string primary_key_id, Keyring keys);
  struct State;
  explicit Box(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

// Fails for an empty keyring, a primary id missing from it, or a key that is
// not 32 bytes long.
Result<Box> NewBox(std::string primary_key_id, Keyring keys);

}  // namespace ostrel::secret
