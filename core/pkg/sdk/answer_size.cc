#include "core/pkg/sdk/answer_size.h"

#include <fmt/format.h>

#include <string>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::sdk {

namespace {

// Counts as the parser reads and stops it at the first value over a limit;
// nothing read is kept.
class Counter {
 public:
  using Json = json::Value;
  explicit Counter(AnswerLimits limits) : limits_(limits) {}

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(Json::number_integer_t) { return Value(); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return Value(); }
  bool string(Json::string_t&) { return Value(); }
  bool binary(Json::binary_t&) { return Value(); }
  bool key(Json::string_t&) { return true; }
  bool start_object(size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool start_array(size_t) { return Open(true); }
  bool end_array() { return Close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Set once a limit was passed.
  const std::string& exceeded() const { return exceeded_; }

 private:
  bool Value() {
    // Only the top-level array's own elements are entries.
    if (depth_ == 1 && top_is_array_ && ++entries_ > limits_.entries) {
      exceeded_ = fmt::format("more than {} entries", limits_.entries);
      return false;
    }
    if (++values_ > limits_.values) {
      exceeded_ = fmt::format("more than {} values", limits_.values);
      return false;
    }
    return true;
  }
  bool Open(bool array) {
    if (!Value()) return false;
    if (depth_ == 0) top_is_array_ = array;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  const AnswerLimits limits_;
  size_t depth_ = 0;
  bool top_is_array_ = false;
  size_t entries_ = 0;
  size_t values_ = 0;
  std::string exceeded_;
};

}  // namespace

Error CheckAnswerSize(std::string_view text, AnswerLimits limits) {
  // The parser stops at an invalid byte inside a string, where the decoder
  // reads on past a replacement: count what the decoder will read.
  std::string fixed;
  if (!IsValidUtf8(text)) {
    fixed = ValidUtf8(text);
    text = fixed;
  }
  Counter counter(limits);
  try {
    (void)json::Value::sax_parse(text, &counter, json::Value::input_format_t::json, false);
  } catch (const std::exception&) {
    // A malformed number or string; the decoder reports it.
    return {};
  }
  if (counter.exceeded().empty()) return {};
  return Error::New(fmt::format("the answer holds {}, more than any server sends", counter.exceeded()));
}

}  // namespace ostrel::sdk
