/*
 * Checks JSON one byte at a time and passes its parts on as they complete, so a text may be split
 * between Feed calls at any byte, even inside an escape. Feed gives each byte to Step, which acts
 * on state_ and leaves strings, escapes, hex digits and numbers to their own methods. open_ holds
 * the containers not yet closed; it decides what may follow a value and supplies the depth told to
 * the sink. The sink may have received parts before a fault shows up, so they count only once
 * Finish has returned no error.
 */
#include "server/internal/checkers/json_stream.h"

#include <fmt/format.h>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::checkers {

enum class JsonStream::State : uint8_t {
  // Must stay first: the header starts state_ as State{}, which is the enumerator with value 0.
  kValue,          // a value must come
  kFirstInArray,   // after "[": a value or "]"
  kFirstInObject,  // after "{": a key or "}"
  kKey,            // after "," in an object: a key
  kColon,          // after a key
  kAfterValue,     // "," or the container's end
  kDone,           // the text's value is whole: only blanks may follow
  kString,
  kEscape,     // after a backslash
  kHex,        // in the four digits of \u
  kPairSlash,  // after a high surrogate: its pair's backslash
  kPairU,      // then its "u"
  kMinus,      // numbers, by the grammar's parts
  kZero,
  kInt,
  kDot,
  kFraction,
  kExponent,
  kExponentSign,
  kExponentDigits,
  kLiteral,
  kFailed,
};

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Drops a multi-byte sequence that a cut left incomplete at the end.
void DropPartialTail(std::string& s) {
  const size_t n = s.size();
  // A cut leaves at most three bytes of a four-byte character, so three steps back are enough.
  // With E2 82 at the end, back reaches 2 at E2, whose length 3 exceeds 2, and both bytes go; a
  // whole C3 A9 has length 2 and stays.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) s.resize(n - back);
    return;
  }
}

}  // namespace

void JsonStream::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (state_ == State::kFailed) return;
    // Step returns false when c only ended a number; the second call then reads c as what follows
    // the value. In "[12]" the "]" first ends 12, then closes the array.
    while (!Step(c)) {
    }
    // Moved on only after the byte is handled, so a Fail inside Step records the index of the byte
    // at fault.
    ++offset_;
  }
}

Error JsonStream::Finish() {
  // A number has no closing mark, so one at the top level is still pending here. Inside a
  // container it is left pending, and the text fails below as ended too soon, at its length.
  if (state_ == State::kZero || state_ == State::kInt || state_ == State::kFraction ||
      state_ == State::kExponentDigits) {
    if (open_.empty()) EndNumber();
  }
  if (state_ != State::kDone && state_ != State::kFailed) Fail();
  if (state_ == State::kDone) return {};
  if (deep_)
    return Error::New(
        fmt::format("JSON from the device nested deeper than {} levels at byte {}", json::kMaxDepth, fault_at_));
  return Error::New(fmt::format("invalid JSON from the device at byte {}", fault_at_));
}

void JsonStream::Fail() {
  state_ = State::kFailed;
  fault_at_ = offset_;
}

void JsonStream::Keep(std::string_view bytes) {
  // The text is never over the limit here, so the subtraction cannot wrap: the U+FFFD replacement
  // that may lengthen it runs at the closing quote, and the text is cleared before the next Keep.
  const size_t room = kMaxDeviceText - value_.text.size();
  if (bytes.size() > room) {
    // Fills the room exactly, which leaves none for later bytes; otherwise a short piece could be
    // added after a longer one was dropped.
    value_.text.append(bytes.substr(0, room));
    value_.cut = true;
    return;
  }
  value_.text.append(bytes);
}

void JsonStream::KeepCodePoint(uint32_t cp) {
  std::string utf8;
  AppendRune(utf8, cp);
  Keep(utf8);
}

// kAfterValue is entered only with a container open, which lets Step call open_.back() there.
void JsonStream::AfterValue() { state_ = open_.empty() ? State::kDone : State::kAfterValue; }

bool JsonStream::StartValue(char c) {
  value_.text.clear();
  value_.cut = false;
  switch (c) {
    case '{':
    case '[':
      if (open_.size() >= json::kMaxDepth) {
        deep_ = true;
        Fail();
        return true;
      }
      // Begin gets the depth before the push and End the depth after the pop, so both give the
      // same number for one container.
      sink_.Begin(open_.size(), c == '{');
      open_.push_back(c == '{');
      state_ = c == '{' ? State::kFirstInObject : State::kFirstInArray;
      return true;
    case '"':
      in_key_ = false;
      value_.kind = DeviceValue::Kind::kString;
      state_ = State::kString;
      return true;
    case '-':
      value_.kind = DeviceValue::Kind::kNumber;
      Keep("-");
      state_ = State::kMinus;
      return true;
    case 't':
      value_.kind = DeviceValue::Kind::kBool;
      // The word is kept whole at its first letter, but the sink gets it only when Step has
      // matched the last one.
      literal_ = "rue";
      Keep("true");
      state_ = State::kLiteral;
      return true;
    case 'f':
      value_.kind = DeviceValue::Kind::kBool;
      literal_ = "alse";
      Keep("false");
      state_ = State::kLiteral;
      return true;
    case 'n':
      value_.kind = DeviceValue::Kind::kNull;
      literal_ = "ull";
      state_ = State::kLiteral;
      return true;
    default:
      if (IsDigit(c)) {
        value_.kind = DeviceValue::Kind::kNumber;
        Keep({&c, 1});
        state_ = c == '0' ? State::kZero : State::kInt;
        return true;
      }
      Fail();
      return true;
  }
}

bool JsonStream::StringByte(char c) {
  if (c == '"') {
    // The tail goes before the UTF-8 check, or a character split by the cut would turn into
    // U+FFFD.
    if (value_.cut) DropPartialTail(value_.text);
    // Bytes of a multi-byte character arrive here one by one and are kept untested; the string is
    // judged whole at its closing quote.
    if (!IsValidUtf8(value_.text)) value_.text = ValidUtf8(value_.text);
    if (in_key_) {
      sink_.Key(open_.size(), value_.text, value_.cut);
      state_ = State::kColon;
    } else {
      sink_.Scalar(open_.size(), value_);
      AfterValue();
    }
    return true;
  }
  if (c == '\\') {
    state_ = State::kEscape;
    return true;
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    Fail();
    return true;
  }
  Keep({&c, 1});
  return true;
}

bool JsonStream::EscapeByte(char c) {
  char out = 0;
  switch (c) {
    case '"': out = '"'; break;
    case '\\': out = '\\'; break;
    case '/': out = '/'; break;
    case 'b': out = '\b'; break;
    case 'f': out = '\f'; break;
    case 'n': out = '\n'; break;
    case 'r': out = '\r'; break;
    case 't': out = '\t'; break;
    case 'u':
      hex_ = 0;
      hex_digits_ = 0;
      state_ = State::kHex;
      return true;
    default: Fail(); return true;
  }
  Keep({&out, 1});
  state_ = State::kString;
  return true;
}

bool JsonStream::HexByte(char c) {
  const int v = HexValue(c);
  if (v < 0) {
    Fail();
    return true;
  }
  hex_ = hex_ * 16 + static_cast<uint32_t>(v);
  if (++hex_digits_ < 4) return true;
  state_ = State::kString;
  const bool high = hex_ >= 0xD800 && hex_ <= 0xDBFF;
  const bool low = hex_ >= 0xDC00 && hex_ <= 0xDFFF;
  if (high_surrogate_ != 0) {
    // A high surrogate must be followed by a low one.
    if (!low) {
      Fail();
      return true;
    }
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    KeepCodePoint(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00));
    high_surrogate_ = 0;
  } else if (high) {
    high_surrogate_ = hex_;
    state_ = State::kPairSlash;
  } else if (low) {
    Fail();
  } else {
    KeepCodePoint(hex_);
  }
  return true;
}

void JsonStream::EndNumber() {
  sink_.Scalar(open_.size(), value_);
  AfterValue();
}

// A number may end only in kZero, kInt, kFraction or kExponentDigits, the states Finish tests too;
// there a byte that cannot extend it ends it and is left to be read again. In the other states
// such a byte is a fault, so "1.," and "1e," fail at the comma.
bool JsonStream::NumberByte(char c) {
  auto next = [&](State s) {
    Keep({&c, 1});
    state_ = s;
    return true;
  };
  const bool digit = IsDigit(c);
  switch (state_) {
    case State::kMinus:
      if (digit) return next(c == '0' ? State::kZero : State::kInt);
      break;
    case State::kZero:
    case State::kInt:
      if (digit && state_ == State::kInt) return next(State::kInt);
      if (c == '.') return next(State::kDot);
      if (c == 'e' || c == 'E') return next(State::kExponent);
      if (digit) break;  // a leading zero takes no more digits
      EndNumber();
      return false;
    case State::kDot:
      if (digit) return next(State::kFraction);
      break;
    case State::kFraction:
      if (digit) return next(State::kFraction);
      if (c == 'e' || c == 'E') return next(State::kExponent);
      EndNumber();
      return false;
    case State::kExponent:
      if (c == '+' || c == '-') return next(State::kExponentSign);
      if (digit) return next(State::kExponentDigits);
      break;
    case State::kExponentSign:
      if (digit) return next(State::kExponentDigits);
      break;
    case State::kExponentDigits:
      if (digit) return next(State::kExponentDigits);
      EndNumber();
      return false;
    default: break;
  }
  Fail();
  return true;
}

bool JsonStream::Step(char c) {
  switch (state_) {
    case State::kValue:
      if (IsBlank(c)) return true;
      return StartValue(c);
    case State::kFirstInArray:
      if (IsBlank(c)) return true;
      if (c == ']') {
        open_.pop_back();
        sink_.End(open_.size());
        AfterValue();
        return true;
      }
      return StartValue(c);
    case State::kFirstInObject:
    // Only the first place in an object accepts "}"; after a comma the state is kKey, so {"a":1,}
    // fails at the brace.
    case State::kKey:
      if (IsBlank(c)) return true;
      if (c == '}' && state_ == State::kFirstInObject) {
        open_.pop_back();
        sink_.End(open_.size());
        AfterValue();
        return true;
      }
      if (c != '"') {
        Fail();
        return true;
      }
      value_.text.clear();
      value_.cut = false;
      in_key_ = true;
      state_ = State::kString;
      return true;
    case State::kColon:
      if (IsBlank(c)) return true;
      if (c != ':') {
        Fail();
        return true;
      }
      state_ = State::kValue;
      return true;
    case State::kAfterValue:
      if (IsBlank(c)) return true;
      if (c == ',') {
        // An array goes to kValue, not kFirstInArray, so that "]" right after a comma is a fault.
        state_ = open_.back() ? State::kKey : State::kValue;
        return true;
      }
      if (c == (open_.back() ? '}' : ']')) {
        open_.pop_back();
        sink_.End(open_.size());
        AfterValue();
        return true;
      }
      Fail();
      return true;
    case State::kDone:
      if (!IsBlank(c)) Fail();
      return true;
    case State::kString: return StringByte(c);
    case State::kEscape: return EscapeByte(c);
    case State::kHex: return HexByte(c);
    case State::kPairSlash:
      if (c != '\\')
        Fail();
      else
        state_ = State::kPairU;
      return true;
    case State::kPairU:
      if (c != 'u') {
        Fail();
        return true;
      }
      hex_ = 0;
      hex_digits_ = 0;
      state_ = State::kHex;
      return true;
    case State::kLiteral:
      if (c != literal_.front()) {
        Fail();
        return true;
      }
      literal_.remove_prefix(1);
      if (literal_.empty()) {
        sink_.Scalar(open_.size(), value_);
        AfterValue();
      }
      return true;
    case State::kFailed: return true;
    default: return NumberByte(c);
  }
}

}  // namespace ostrel::checkers
