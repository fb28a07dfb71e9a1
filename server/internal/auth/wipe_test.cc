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

}  // namespace
}  // namespace ostrel::auth
