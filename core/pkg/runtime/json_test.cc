/*
 * Checks both directions of the JSON code on a sample record and on plain values. The writer tests
 * compare the exact text from Encode for key order, escapes and number forms. The binder tests run
 * Decode or DecodeStrict and then look at the fields, since fields can be filled even when an
 * error comes back. An Error tests true when something failed, so ASSERT_FALSE means success.
 */
#include "core/pkg/runtime/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::json {
namespace {

struct Sample {
  int64_t id = 0;
  int32_t small = 0;
  std::string name;
  std::optional<bool> flag;
  double ratio = 0;
  std::vector<std::string> tags;
  Time at;
};

// Found by argument-dependent lookup from Encode, as FromJson is from Decode. It writes name
// before id, unlike the struct, so the test can tell that call order decides.
void ToJson(Writer& w, const Sample& s) {
  w.BeginObject();
  w.Field("name", s.name).Field("id", s.id).FieldOmitEmpty("flag", s.flag).FieldOmitEmpty("tags", s.tags);
  w.EndObject();
}

Error FromJson(const Value& v, Sample& s) {
  ObjectReader r(v, "Sample");
  r.Field("id", s.id).Field("small", s.small).Field("name", s.name).Field("flag", s.flag);
  r.Field("ratio", s.ratio).Field("tags", s.tags).Field("at", s.at);
  return r.Finish();
}

TEST(JsonWriterTest, RecordsKeepFieldOrderMapsSortKeys) {
  // A flag that is present but false is still written; the empty tags list is left out.
  Sample s{.id = 7, .name = "a<b>&c", .flag = false};
  EXPECT_EQ(*Encode(s), R"({"name":"a\u003cb\u003e\u0026c","id":7,"flag":false})");
  Value map = Value::parse(R"({"b":1,"a":[true,null],"B":{"z":"x","y":2.5}})");
  // Byte order puts "B" (0x42) before "a" (0x61).
  EXPECT_EQ(*Encode(map), R"({"B":{"y":2.5,"z":"x"},"a":[true,null],"b":1})");
}

TEST(JsonWriterTest, Strings) {
  // In the last case the cut-off sequence e2 82 yields two replacement characters, one for each
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\x01\x1f", R"("\n\r\t\u0001\u001f")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\x7f", "\"\xc3\xa9\x7f\""},
      // Plain runs between escapes, and a sequence cut off at the end.
      {"ab<c\xc3\xa9x\"e\xe2\x82", R"("ab\u003cc)"
                                   "\xc3\xa9"
                                   R"(x\"e\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*Encode(in), want);
}

TEST(JsonWriterTest, NumbersTakeTheirShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {12.0, "12"},   {1e16, "10000000000000000"},        {1e-7, "1e-7"},   {1e21, "1e+21"}, {0.000001, "0.000001"},
      {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"}, {1e-10, "1e-10"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(*Encode(in), want) << want;
  // One past 2^53 in magnitude, so a detour through double would change the last digit.
  EXPECT_EQ(*Encode(int64_t{-9007199254740993}), "-9007199254740993");
  EXPECT_EQ(*Encode(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(*Encode(UINT64_MAX), "18446744073709551615");
  EXPECT_FALSE(Encode(std::nan("")).ok());
  EXPECT_FALSE(Encode(Value(INFINITY)).ok());
  EXPECT_EQ(*Encode(std::optional<std::vector<int64_t>>()), "null");  // an absent list
}

TEST(JsonBinderTest, MatchesKeysExactlyFirstThenIgnoringCase) {
  Sample s;
  // "ID" sorts before "id", so a search that only ignored case would bind 1 instead of 2.
  ASSERT_FALSE(Decode(R"({"ID": 1, "id": 2, "NAME": "n", "Unknown": true})", s));
  EXPECT_EQ(s.id, 2);
  EXPECT_EQ(s.name, "n");
}

TEST(JsonBinderTest, NullLeavesFieldsAndNullListIsEmpty) {
  Sample s{.id = 5, .name = "keep", .flag = true, .tags = {"x"}};
  ASSERT_FALSE(Decode(R"({"id": null, "name": null, "flag": null, "tags": null})", s));
  EXPECT_EQ(s.id, 5);
  EXPECT_EQ(s.name, "keep");
  EXPECT_EQ(s.flag, true);
  EXPECT_EQ(s.tags, std::vector<std::string>{"x"});
  std::vector<int64_t> list{1};
  // null leaves the list at {1}; only the [] on the next line empties it.
  ASSERT_FALSE(Decode("null", list));
  ASSERT_FALSE(Decode("[]", list));
  EXPECT_TRUE(list.empty());
}

TEST(JsonBinderTest, WrongTypesAreErrorsButOtherFieldsStillBind) {
  // The integer cases fail for different reasons: 1.5 and 1e3 are floats, 18446744073709551615
  // exceeds int64, and 2147483648 is one above the int32 maximum.
  const char* bad[] = {
      R"({"id": 1.5})", R"({"id": 1e3})",           R"({"id": 18446744073709551615})",
      R"({"id": "1"})", R"({"small": 2147483648})", R"({"flag": 1})",
      R"({"name": 3})", R"({"tags": "x"})",         R"({"at": "yesterday"})",
      R"([1])",
  };
  for (const char* text : bad) {
    Sample s;
    Error err = Decode(text, s);
    EXPECT_TRUE(err) << text;
  }
  Sample s;
  Error err = Decode(R"({"id": "7", "name": "still", "ratio": 3})", s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrType()));
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field Sample.id of type int64");
  EXPECT_EQ(s.name, "still");
  // An integer in the text is fine for a double field, and it binds although id failed earlier.
  EXPECT_EQ(s.ratio, 3.0);
}

TEST(JsonBinderTest, SyntaxErrorLeavesRecordUntouchedAndInvalidUtf8IsRepaired) {
  Sample s{.name = "before"};
  // The closing brace is missing, so parsing fails before any field is bound.
  EXPECT_TRUE(Decode(R"({"name": "after")", s));
  EXPECT_EQ(s.name, "before");
  ASSERT_FALSE(Decode("{\"name\": \"a\xff\"}", s));
  EXPECT_EQ(s.name, "a\xEF\xBF\xBD");
  // 20000 levels is well over kMaxDepth, so the depth check refuses the text although its brackets
  // balance.
  EXPECT_FALSE(Parse(std::string(20000, '[') + std::string(20000, ']')).ok());
}

TEST(JsonBinderTest, StrictRefusesUnknownKeys) {
  Sample s;
  // "Name" matches the name field ignoring case, and strict reading counts it as known.
  EXPECT_FALSE(DecodeStrict(R"({"id": 1, "Name": "x"})", s));
  Error err = DecodeStrict(R"({"id": 1, "role": "admin"})", s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: unknown field \"role\"");
  EXPECT_FALSE(Decode(R"({"id": 1, "role": "admin"})", s));  // lenient elsewhere
}

}  // namespace
}  // namespace ostrel::json
