#include "server/internal/secret/monitor_secrets.h"

#include <gtest/gtest.h>

namespace ostrel::secret {
namespace {

TEST(MonitorSecrets, BindingAndFailures) {
  auto box = NewBox("k1", Keyring{{"k1", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(box.ok()) << box.error().Text();
  // Sealed outside this code base for monitor 42 (see box_test.cc).
  const std::string theirs = "v1.k1.AAECAwQFBgcICQoL.E-gyWj6jqC1qnBJ-zxTfhpY_bza0WfCtveVp1siuAd2VF8oaMeA";
  auto plain = OpenMonitorSecrets(&*box, 42, theirs);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, R"({"password":"hunter2"})");

  auto ours = SealMonitorSecrets(*box, 7, "pw");
  ASSERT_TRUE(ours.ok());
  EXPECT_EQ(*OpenMonitorSecrets(&*box, 7, *ours), "pw");
  EXPECT_EQ(*OpenMonitorSecrets(nullptr, 7, "  "), "");

  struct Case {
    const Box* box;
    int64_t id;
    std::string stored;
  };
  const Case refused[] = {
      {&*box, 8, *ours},      // another monitor's row
      {&*box, 7, "hunter2"},  // clear text is never taken as the secret
      {nullptr, 7, *ours},    // nothing to open it with
  };
  for (const Case& c : refused) {
    auto r = OpenMonitorSecrets(c.box, c.id, c.stored);
    EXPECT_FALSE(r.ok()) << c.stored;
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Text().starts_with("opening stored secrets: ")) << r.error().Text();
    }
  }
}

}  // namespace
}  // namespace ostrel::secret
