#include "core/pkg/runtime/json_record.h"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

struct Probe {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> parent;
  Value extra;
};

Error ReadObjectOnly(const Value& j, Value& out) {
  if (!j.is_object()) return TypeError(j, "object");
  out = j;
  return {};
}

constexpr Record kProbe{
    "Probe",
    Key("id", &Probe::id),
    KeyOmitEmpty("name", &Probe::name),
    KeyOmitEmpty("parent", &Probe::parent),
    KeyOmitEmpty("extra", &Probe::extra, ReadObjectOnly),
};

void ToJson(Writer& w, const Probe& v) { kProbe.Write(w, v); }
Error FromJson(const Value& j, Probe& v) { return kProbe.Read(j, v); }

TEST(JsonRecordTest, WritesInTableOrderLeavingOutEmptyOmitFields) {
  struct Case {
    Probe in;
    std::string want;
  } cases[] = {
      {{}, R"({"id":0})"},
      {{.id = 1, .name = "n", .parent = 0}, R"({"id":1,"name":"n","parent":0})"},  // a present 0 is sent
      {{.extra = Value::object({{"b", 1}, {"a", 2}})}, R"({"id":0,"extra":{"a":2,"b":1}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Encode(c.in), c.want);
}

TEST(JsonRecordTest, ReadsByTheBinderRules) {
  Probe p{.id = 5, .name = "keep"};
  // Exact key first, else any case; null keeps the field; unknown keys ignored.
  ASSERT_FALSE(Decode(R"({"ID":1,"id":2,"NAME":null,"Parent":7,"other":true})", p));
  EXPECT_EQ(p.id, 2);
  EXPECT_EQ(p.name, "keep");
  EXPECT_EQ(p.parent, 7);

  // Omission concerns writing only: every listed key is read, also strictly.
  ASSERT_FALSE(DecodeStrict(R"({"id":1,"name":"a","parent":2,"extra":{}})", p));
  EXPECT_TRUE(DecodeStrict(R"({"id":1,"more":2})", p));

  // A wrong type names the record and key; the other fields still bind, and
  // a field's own reader replaces the default one.
  Probe q;
  Error err = Decode(R"({"id":"7","name":"still","extra":[1]})", q);
  ASSERT_TRUE(err.Is(ErrType()));
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field Probe.id of type int64");
  EXPECT_EQ(q.name, "still");
  EXPECT_TRUE(Decode(R"({"extra":[1]})", q).Is(ErrType()));
}

}  // namespace
}  // namespace ostrel::json
