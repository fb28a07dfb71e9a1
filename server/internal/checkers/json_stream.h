// An incremental reader of one JSON text from a device, fed as the bytes
// arrive, that builds no tree: it checks the whole text against the JSON
// grammar and hands each key and value to a sink, which keeps what it needs.
// So a device's answer costs its caller only the values it keeps, each cut
// to kMaxDeviceText bytes as read, however large the answer (replacing its
// invalid bytes afterwards can make it up to three times that).
//
// Numbers are handed on as written and never converted here, so one out of
// range (1e400) fails nothing unless a reader of that value refuses it.
// Strings are decoded (escapes, surrogate pairs) and invalid UTF-8 in them
// is replaced by U+FFFD. Nesting deeper than json::kMaxDepth is refused.
// Not thread-safe; one per answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::checkers {

// The most bytes kept of one key or value: no text longer than a whole live
// message could reach a client, and real devices send a few dozen.
inline constexpr size_t kMaxDeviceText = 32768;

// One scalar value, or the mark of a container, as a sink receives it.
struct DeviceValue {
  enum class Kind { kNull, kBool, kNumber, kString, kContainer };
  Kind kind = Kind::kNull;
  std::string text;  // a string decoded, a number as written, "true"/"false"
  bool cut = false;  // text was longer than kMaxDeviceText; the first part kept
};

// Receives a text's parts in order. depth counts the containers around a
// part: 0 for the text's own value, 1 for the members of a top-level object
// or the elements of a top-level array. Key and Scalar borrow their text.
class JsonSink {
 public:
  virtual ~JsonSink() = default;
  virtual void Begin(size_t depth, bool object) = 0;
  virtual void End(size_t depth) = 0;
  virtual void Key(size_t depth, std::string_view key, bool cut) = 0;
  virtual void Scalar(size_t depth, const DeviceValue& value) = 0;
};

class JsonStream {
 public:
  explicit JsonStream(JsonSink& sink) : sink_(sink) {}
  JsonStream(const JsonStream&) = delete;
  JsonStream& operator=(const JsonStream&) = delete;

  // Reads the next bytes of the text. After a fault the rest is ignored.
  void Feed(std::string_view bytes);
  // Ends the text. Error: "invalid JSON from the device at byte N" (N counts
  // from 0: the first byte that cannot stand there, or the length of a text
  // that ends too soon), or "JSON from the device nested deeper than 1000
  // levels at byte N".
  Error Finish();

 private:
  enum class State : uint8_t;
  bool Step(char c);  // false when c belongs to the next part and must be read again
  bool StartValue(char c);
  void AfterValue();
  bool StringByte(char c);
  bool EscapeByte(char c);
  bool HexByte(char c);
  bool NumberByte(char c);
  void EndNumber();
  void Keep(std::string_view bytes);
  void KeepCodePoint(uint32_t cp);
  void Fail();

  JsonSink& sink_;
  State state_{};
  std::vector<bool> open_;  // per open container: an object (else an array)
  bool in_key_ = false;     // the string being read is a key
  DeviceValue value_;       // the scalar being read; its text is reused
  uint32_t hex_ = 0;        // \u digits read so far
  int hex_digits_ = 0;
  uint32_t high_surrogate_ = 0;  // a \uD800-\uDBFF waiting for its pair
  std::string_view literal_;     // the rest of true/false/null still to match
  uint64_t offset_ = 0;          // bytes read
  uint64_t fault_at_ = 0;
  bool deep_ = false;
};

}  // namespace ostrel::checkers
