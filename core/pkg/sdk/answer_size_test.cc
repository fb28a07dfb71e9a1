/*
 * Tests CheckAnswerSize in two ways: a table of small texts with the exact error expected, and a
 * fuzz run that compares it with a count over the parsed value. In the fuzz run JsonTexts makes
 * and damages texts, and CheckAgainstTheParsedValue returns a description of a disagreement, empty
 * when there is none.
 */
#include "core/pkg/sdk/answer_size.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/pkg/runtime/json.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::sdk {
namespace {

TEST(CheckAnswerSize, RefusesOnlyWhatPassesALimit) {
  // Containers count as values, so three {"id":1} objects in a list make 7 values, and a fourth
  // object passes the entry limit first.
  const AnswerLimits small{3, 10};
  struct Case {
    std::string name, text, want;
  };
  const std::string entries = "the answer holds more than 3 entries, more than any server sends";
  const std::string values = "the answer holds more than 10 values, more than any server sends";
  // Two value cases sit on either side of the limit: two arrays around 8 numbers make 10 values,
  // and the object holding "a" inside a list makes 11.
  const std::vector<Case> cases = {
      {"a list at the entry limit", R"([{"id":1},{"id":2},{"id":3}])", ""},
      {"one entry more", R"([{"id":1},{"id":2},{"id":3},{"id":4}])", entries},
      {"scalars are entries too", "[1,2,3,null]", entries},
      {"nested lists hold no entries of the top level", "[[1,2,3,4],[5]]", ""},
      {"values at every depth count", R"([{"a":[1,2,3,4,5,6,7,8]}])", values},
      {"an object at the top has no entries", R"({"a":1,"b":2,"c":3,"d":4})", ""},
      {"nor does a scalar", "42", ""},
      {"at the value limit", "[[1,2,3,4,5,6,7,8]]", ""},
      {"keys are not values", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", ""},
      {"malformed text is left to the decoder", "[1,2,3,", ""},
      {"so is a number out of range", "[1e400,1,2,3,4]", ""},
      // The parser would stop at the invalid byte; the decoder reads past it.
      {"invalid UTF-8 does not end the count", "[\"\xff\",1,2,3]", entries},
      {"only the first value is read", "[1] [2,3,4,5]", ""},
  };
  for (const Case& c : cases) {
    Error err = CheckAnswerSize(c.text, small);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

// --- a bounded fuzz run -----------------------------------------------------

// What the check must say of text, from the parsed value: it refuses exactly
// the texts that parse to more entries or values than the limits allow.
std::string CheckAgainstTheParsedValue(const std::string& text, AnswerLimits limits) {
  const Error err = CheckAnswerSize(text, limits);
  auto parsed = json::Parse(text);
  // The check has already run by now, so a crash on broken text would still show.
  if (!parsed.ok()) return "";  // anything goes, as long as nothing broke
  size_t values = 0;
  // A std::function, so that the lambda can call itself for nested containers.
  std::function<void(const json::Value&)> count = [&](const json::Value& v) {
    ++values;
    if (v.is_structured())
      for (const auto& e : v) count(e);
  };
  count(*parsed);
  const size_t entries = parsed->is_array() ? parsed->size() : 0;
  const bool over = entries > limits.entries || values > limits.values;
  if (over && err.ok()) return "passed " + std::to_string(entries) + " entries, " + std::to_string(values) + " values";
  if (!over && !err.ok()) return "refused within the limits: " + err.Text();
  return "";
}

// Random JSON texts: lists of objects, arrays and scalars a few levels
// deep, then cut, spliced or given a stray byte now and then.
class JsonTexts {
 public:
  explicit JsonTexts(uint32_t seed) : rng_(seed) {}

  std::string Next() {
    std::string s = Below(4) == 0 ? Value(0) : List();
    // Three of the six outcomes edit the text; the others leave it as built.
    switch (Below(6)) {
      case 0: s.resize(Below(s.size() + 1)); break;
      case 1: s.insert(Below(s.size() + 1), 1, static_cast<char>(Below(256))); break;
      case 2: s.insert(Below(s.size() + 1), Value(2)); break;
      default: break;
    }
    return s;
  }

 private:
  // n must be at least 1, as n - 1 would wrap at 0; callers pass size + 1 where a string may be
  // empty.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string List() {
    std::string s = "[";
    for (size_t i = 0, n = Below(8); i < n; ++i) s += (i > 0 ? "," : "") + Value(1);
    return s + "]";
  }

  std::string Value(int depth) {
    static const char* const kScalars[] = {"1", "-2.5", "1e400", "null", "true", "\"x\"", "\"\xc3\xa9\"", "\"\xff\""};
    // Depth 4 is always a scalar, which ends the recursion.
    if (depth > 3 || Below(3) == 0) return kScalars[Below(std::size(kScalars))];
    const bool object = Below(2) == 0;
    std::string s = object ? "{" : "[";
    for (size_t i = 0, n = Below(5); i < n; ++i) {
      if (i > 0) s += ",";
      // Numbered keys do not repeat within an object built here; a repeated one would be counted
      // twice by the check but kept once in the parsed value.
      if (object) s += "\"k" + std::to_string(i) + "\":";
      s += Value(depth + 1);
    }
    return s + (object ? "}" : "]");
  }

  std::mt19937 rng_;
};

TEST(AnswerSizeFuzz, AgreesWithTheParsedValue) {
  JsonTexts texts(20260117);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = texts.Next();
    // Both entry limits are low enough for a list of up to 7 entries to pass them.
    for (AnswerLimits limits : {AnswerLimits{2, 6}, AnswerLimits{5, 40}}) {
      // Hex, since the input may hold bytes that cannot be printed.
      ASSERT_EQ(CheckAgainstTheParsedValue(text, limits), "") << "run " << i << ", input " << HexLower(text);
    }
  }
}

}  // namespace
}  // namespace ostrel::sdk
