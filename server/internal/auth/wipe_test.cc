#include "server/internal/auth/wipe.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::auth {
namespace {

// What the string's buffer holds after the wipe, read through the buffer
// itself (a cleared string keeps it).
std::string BufferAfterWipe(std::string& s) {
  const size_t capacity = s.capacity();
  const char* buffer = s.data();
  Wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), buffer);
  return std::string(buffer, capacity);
}

TEST(Wipe, OverwritesTheWholeBuffer) {
  struct Case {
    const char* what;
    std::string s;
  } cases[] = {
      {"inline", "short-secret"},
      {"allocated", "a password long enough to live outside the string"},
  };
  for (Case& c : cases) {
    std::string shrunk = c.s;
    shrunk.resize(3);  // the tail beyond the size still holds the rest
    for (std::string& s : {std::ref(c.s), std::ref(shrunk)}) {
      std::string after = BufferAfterWipe(s);
      EXPECT_EQ(after, std::string(after.size(), '\0')) << c.what;
    }
  }
  std::string scoped = "a password long enough to live outside the string";
  const char* buffer = scoped.data();
  const size_t capacity = scoped.capacity();
  { WipeOnExit wipe(scoped); }
  EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
}

// Bodies carry passwords: once read, a body's value keeps its shape but none
// of its texts.
TEST(Wipe, EmptiesEveryTextOfAValue) {
  struct Case {
    std::string body, after;
  } cases[] = {
      {R"({"username":"alice","password":"a long secret password"})", R"({"password":"","username":""})"},
      {R"({"a":[1,"x",{"b":"y","n":null}],"t":true})", R"({"a":[1,"",{"b":"","n":null}],"t":true})"},
      {R"("just a text")", R"("")"},
      {R"([[["deep"]]])", R"([[[""]]])"},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.body);
    ASSERT_TRUE(v.ok()) << c.body;
    Wipe(*v);
    EXPECT_EQ(v->dump(), c.after) << c.body;
  }
}

}  // namespace
}  // namespace ostrel::auth
