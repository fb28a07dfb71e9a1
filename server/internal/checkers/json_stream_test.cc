#include "server/internal/checkers/json_stream.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::checkers {
namespace {

// Writes every event down: "{0" begin an object at depth 0, "}0" its end,
// "k1=name" a key, "s1=text" / "n1=12" / "b1=true" / "z1" a string, number,
// bool, null; a "+" after a kept text marks it cut.
class Recorder final : public JsonSink {
 public:
  std::string events;

 private:
  void Begin(size_t depth, bool object) override { Add(std::string(object ? "{" : "[") + std::to_string(depth)); }
  void End(size_t depth) override { Add("]" + std::to_string(depth)); }
  void Key(size_t depth, std::string_view key, bool cut) override {
    Add("k" + std::to_string(depth) + "=" + std::string(key) + (cut ? "+" : ""));
  }
  void Scalar(size_t depth, const DeviceValue& v) override {
    static constexpr char kLetter[] = {'z', 'b', 'n', 's', 'c'};
    std::string e = kLetter[static_cast<int>(v.kind)] + std::to_string(depth);
    if (v.kind != DeviceValue::Kind::kNull) e += "=" + v.text + (v.cut ? "+" : "");
    Add(e);
  }
  void Add(const std::string& e) { events += events.empty() ? e : " " + e; }
};

struct Outcome {
  std::string events;
  std::string error;
};

// Reads text in pieces of the given size (0: whole).
Outcome Read(std::string_view text, size_t piece = 0) {
  Recorder r;
  JsonStream s(r);
  if (piece == 0) piece = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += piece) s.Feed(text.substr(at, piece));
  const Error err = s.Finish();  // a number at the top ends only here
  return {r.events, err.Text()};
}

TEST(JsonStream, ValidTextsGiveTheirParts) {
  struct Case {
    std::string_view text;
    std::string events;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null,"x"],"c":{}})", "{0 k1=a n1=1 k1=b [1 b2=true z2 s2=x ]1 k1=c {1 ]1 ]0"},
      {" [ -0.5e+3 , 0 , 1E400 , -0 ] ", "[0 n1=-0.5e+3 n1=0 n1=1E400 n1=-0 ]0"},
      {"\"top\"", "s0=top"},
      {"12", "n0=12"},
      {"false", "b0=false"},
      {R"(["\"\\\/\b\f\n\r\t"])", "[0 s1=\"\\/\b\f\n\r\t ]0"},
      {R"(["\u00e9\u20AC\ud83d\ude00"])", "[0 s1=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 ]0"},
      {"[\"\xff\"]", "[0 s1=\xEF\xBF\xBD ]0"},  // invalid UTF-8 becomes U+FFFD
      {"[[[]]]", "[0 [1 [2 ]2 ]1 ]0"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}}) {
      const Outcome o = Read(c.text, piece);
      EXPECT_EQ(o.error, "") << c.text << " in pieces of " << piece;
      EXPECT_EQ(o.events, c.events) << c.text << " in pieces of " << piece;
    }
  }
}

TEST(JsonStream, InvalidTextsNameTheByte) {
  struct Case {
    std::string_view text;
    size_t at;
  };
  const Case cases[] = {
      {"", 0},
      {"   ", 3},
      {"<html>", 0},
      {"{\"a\":1", 6},  // ends too soon
      {"{\"a\" 1}", 5},
      {"{\"a\":1,}", 7},
      {"[1,]", 3},
      {"[1 2]", 3},
      {"{} x", 3},
      {"01", 1},
      {"-", 1},
      {"1.", 2},
      {"1.e5", 2},
      {"1e", 2},
      {"+1", 0},
      {"tru", 3},
      {"nul1", 3},
      {"[\"a\nb\"]", 3},  // a raw line break in a string
      {"[\"\\x\"]", 3},
      {"[\"\\u12g4\"]", 6},
      {"[\"\\ud800\"]", 8},          // a high surrogate alone
      {"[\"\\ud800\\u0041\"]", 13},  // followed by no low one
      {"[\"\\udc00\"]", 7},          // a low surrogate alone
      {"{1:2}", 1},
      {"[}", 1},
      {"{\"a\":1]", 6},
      {std::string_view("[1,\0]", 5), 3},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      EXPECT_EQ(Read(c.text, piece).error, "invalid JSON from the device at byte " + std::to_string(c.at))
          << c.text << " in pieces of " << piece;
    }
  }
}

TEST(JsonStream, LongTextsAreCutOnACharacter) {
  const std::string big(kMaxDeviceText + 100, 'x');
  const std::string kept = big.substr(0, kMaxDeviceText);
  // A two-byte character across the limit is left out whole.
  const std::string head(kMaxDeviceText - 1, 'y');
  const std::string digits(kMaxDeviceText + 1, '7');
  struct Case {
    std::string text;
    std::string events;
  };
  const Case cases[] = {
      {"{\"" + big + "\":\"" + big + "\"}", "{0 k1=" + kept + "+ s1=" + kept + "+ ]0"},
      {"\"" + head + "\xC3\xA9z\"", "s0=" + head + "+"},
      {digits, "n0=" + digits.substr(0, kMaxDeviceText) + "+"},
  };
  for (const Case& c : cases) {
    const Outcome o = Read(c.text);
    EXPECT_EQ(o.error, "");
    // Compared as a whole, printed in part.
    EXPECT_TRUE(o.events == c.events) << o.events.size() << " bytes of events: " << o.events.substr(0, 40) << "...";
  }
}

TEST(JsonStream, NestingIsBounded) {
  const size_t limit = 1000;
  const std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_EQ(Read(ok).error, "");
  const std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  EXPECT_EQ(Read(deep).error, "JSON from the device nested deeper than 1000 levels at byte 1000");
}

}  // namespace
}  // namespace ostrel::checkers
