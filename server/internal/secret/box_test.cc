/*
 * Tests the box from both sides: a fixed envelope pins the format, and round trips show that Seal
 * and Decrypt agree. Further tests change the binding, the sealed bytes or the envelope's shape
 * and check which error comes back. The last ones cover keyring validation and the masking of
 * String. Most box tests share MakeBox, whose two keys allow an envelope to name a key that exists
 * but did not seal it.
 */
#include "server/internal/secret/box.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/pkg/runtime/base64.h"
#include "server/internal/secret/string.h"

namespace ostrel::secret {
namespace {

const std::string kMaster1 = "0123456789abcdef0123456789abcdef";
const std::string kMaster2(32, 'z');

Box MakeBox(const std::string& primary = "k1") {
  auto box = NewBox(primary, Keyring{{"k1", kMaster1}, {"k2", kMaster2}});
  EXPECT_TRUE(box.ok()) << box.error().Text();
  return *box;
}

// A round trip alone would still pass if Seal and Decrypt changed together. This fixed envelope
// fails as soon as the label, the derivation or the associated data differs, which would make
// stored envelopes unreadable.
TEST(BoxTest, OpensAnEnvelopeSealedByAnIndependentImplementation) {
  // Sealed with python3-cryptography: HKDF-SHA256(master k1, no salt, info
  // "ostrel/secretbox/monitor"), nonce 00..0b, AAD "monitors:secrets_ct:42:k1".
  const char* envelope = "v1.k1.AAECAwQFBgcICQoL.E-gyWj6jqC1qnBJ-zxTfhpY_bza0WfCtveVp1siuAd2VF8oaMeA";
  auto plain = MakeBox().Decrypt(envelope, "monitor", "monitors", "secrets_ct", "42");
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"password":"hunter2"})");
}

TEST(BoxTest, SealsAndOpensUnderItsBinding) {
  Box box = MakeBox();
  // The empty text is the edge case: its sealed part is the 16-byte tag alone, the shortest that
  // Decrypt accepts.
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'p')}) {
    auto env = box.Seal(plain, "monitor", "monitors", "secrets_ct", "7");
    ASSERT_TRUE(env.ok()) << env.error().Text();
    EXPECT_EQ(env->substr(0, 6), "v1.k1.");
    auto back = box.Decrypt(*env, "monitor", "monitors", "secrets_ct", "7");
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, plain);
  }
  auto a = box.Seal("same", "monitor", "monitors", "secrets_ct", "7");
  auto b = box.Seal("same", "monitor", "monitors", "secrets_ct", "7");
  EXPECT_NE(*a, *b) << "fresh nonce per envelope";
}

TEST(BoxTest, RefusesAnotherBinding) {
  Box box = MakeBox();
  std::string env = *box.Seal("s3cret", "monitor", "monitors", "secrets_ct", "7");
  // Position 6 is just past "v1.k1.", so nonce and ciphertext stay as they were and only the key
  // id changes.
  std::string other_key_id = "v1.k2." + env.substr(6);  // k2 exists, but the envelope is bound to k1
  struct Case {
    std::string name, envelope, purpose, table, column, row;
  };
  // Each case changes one input. Another purpose gives another subkey, another row, table or
  // column changes the associated data, and another key id changes both.
  const Case cases[] = {
      {"row", env, "monitor", "monitors", "secrets_ct", "8"},
      {"purpose", env, "totp", "monitors", "secrets_ct", "7"},
      {"table", env, "monitor", "users", "secrets_ct", "7"},
      {"column", env, "monitor", "monitors", "secret_ct", "7"},
      {"key id", other_key_id, "monitor", "monitors", "secrets_ct", "7"},
  };
  for (const Case& c : cases) {
    auto r = box.Decrypt(c.envelope, c.purpose, c.table, c.column, c.row);
    ASSERT_FALSE(r.ok()) << c.name;
    // The same error for each mismatch: Decrypt doesn't tell which part of the binding was wrong.
    EXPECT_EQ(r.error(), ErrDecrypt()) << c.name << ": " << r.error().Text();
  }
}

TEST(BoxTest, AnyFlippedBitFailsAuthentication) {
  Box box = MakeBox();
  std::string env = *box.Seal("flip me", "monitor", "monitors", "secrets_ct", "1");
  size_t dot = env.rfind('.');
  std::string sealed = *Base64RawUrlDecode(env.substr(dot + 1));
  std::string nonce_part = env.substr(0, dot + 1);
  // "flip me" is 7 bytes, so with the tag there are 23 to damage, each in its lowest and highest
  // bit: 46 envelopes in all.
  for (size_t i = 0; i < sealed.size(); ++i) {  // ciphertext bytes, then the tag
    for (int bit : {0, 7}) {
      std::string bad = sealed;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      auto r = box.Decrypt(nonce_part + Base64RawUrlEncode(bad), "monitor", "monitors", "secrets_ct", "1");
      EXPECT_EQ(r.error(), ErrDecrypt()) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(BoxTest, MalformedEnvelopes) {
  Box box = MakeBox();
  const std::string nonce12 = Base64RawUrlEncode(std::string(12, 'n'));
  // 20 bytes is more than a tag, so cases using it are not refused for a short ciphertext.
  const std::string ct = Base64RawUrlEncode(std::string(20, 'c'));
  struct Case {
    std::string envelope;
    const Error* is;     // identity expected, or null
    std::string prefix;  // text expected to begin so
  };
  // The cases follow the order of checks in Decrypt: parts and version, key id, nonce, then
  // ciphertext. The 11-byte nonce is valid base64 and fails on length alone. The last two decode
  // to 15 and 0 bytes, too short for a tag, and count as failed decryption rather than a bad
  // format.
  const Case cases[] = {
      {"", &ErrInvalidFormat(), "invalid ciphertext format"},
      {"v1k1nonce", &ErrInvalidFormat(), "invalid ciphertext format"},
      {"v1.k1." + nonce12, &ErrInvalidFormat(), "invalid ciphertext format"},
      {"v1.k1." + nonce12 + "." + ct + ".x", &ErrInvalidFormat(), "invalid ciphertext format"},
      {"v2.k1." + nonce12 + "." + ct, &ErrInvalidFormat(), "invalid ciphertext format"},
      {"v1.k9." + nonce12 + "." + ct, &ErrUnknownKey(), "unknown key id in keyring: k9"},
      {"v1.k1.AAEC=.x" + ct, nullptr, "decoding nonce: illegal base64 data"},
      {"v1.k1." + Base64RawUrlEncode(std::string(11, 'n')) + "." + ct, &ErrInvalidFormat(), "decoding nonce: "},
      {"v1.k1." + nonce12 + ".a+b", nullptr, "decoding ciphertext: illegal base64 data"},
      {"v1.k1." + nonce12 + "." + Base64RawUrlEncode(std::string(15, 'c')), &ErrDecrypt(), ""},
      {"v1.k1." + nonce12 + ".", &ErrDecrypt(), ""},
  };
  for (const Case& c : cases) {
    auto r = box.Decrypt(c.envelope, "monitor", "monitors", "secrets_ct", "1");
    ASSERT_FALSE(r.ok()) << c.envelope;
    // The base64 failures are checked by their text alone.
    if (c.is) {
      EXPECT_TRUE(r.error().Is(*c.is)) << c.envelope << ": " << r.error().Text();
    }
    EXPECT_EQ(r.error().Text().substr(0, c.prefix.size()), c.prefix) << c.envelope;
  }
  // Compares the whole text, since the prefix check above would let extra words after the key id
  // pass.
  EXPECT_EQ(box.Decrypt("v1.k9." + nonce12 + "." + ct, "monitor", "monitors", "secrets_ct", "1").error().Text(),
            "unknown key id in keyring: k9");
}

TEST(NewBoxTest, ValidatesTheKeyring) {
  struct Case {
    std::string primary;
    Keyring keys;
    std::string want;
  };
  // In the third case the primary key is good, which shows that the other keys are measured too.
  const Case cases[] = {
      {"k1", {}, "keyring must contain at least one key"},
      {"k3", {{"k1", kMaster1}}, "primary key \"k3\" not found in keyring"},
      {"k1", {{"k1", kMaster1}, {"k2", "short"}}, "master key \"k2\" has length 5; expected 32 bytes"},
  };
  for (const Case& c : cases) {
    auto r = NewBox(c.primary, c.keys);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // NewBox accepts a key id with a dot; it is Seal that refuses it.
  auto dotted = NewBox("a.b", Keyring{{"a.b", kMaster1}});
  ASSERT_TRUE(dotted.ok());
  EXPECT_FALSE(dotted->Seal("x", "monitor", "monitors", "secrets_ct", "1").ok()) << "could never be opened";
}

// Stream, fmt and JSON output each go through their own overload, so each needs its own check.
TEST(SecretStringTest, NeverShowsItsValue) {
  String s("hunter2");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted]");
  EXPECT_EQ(fmt::format("{}", s), "[redacted]");
  EXPECT_EQ(*json::Encode(s), "\"[redacted]\"");
  EXPECT_EQ(s.Expose(), "hunter2");
}

}  // namespace
}  // namespace ostrel::secret
