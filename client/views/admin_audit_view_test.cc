/*
 * Follows the sample audit entries from list to displayed row, then presses the view's verify
 * button. The first test passes the items of SampleAuditLog through MakeAuditRow and compares the
 * texts; the second runs the button's handler without drawing and looks at the callback, the list
 * size and the message constant.
 */
#include "client/views/admin_audit_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/views/testing/time_zone.h"

namespace ostrel::views {
namespace {

using testing::kTestZone;
using testing::ScopedTimeZone;
using testing::TestNow;

TEST(AdminAuditView, SampleRowsNewestLastWithShortenedHashes) {
  // The expected titles contain clock times, so the zone stays fixed until the test ends.
  ScopedTimeZone tz(kTestZone);
  const std::vector<AuditLogItem> logs = SampleAuditLog(TestNow());
  // Must stop the test on a mismatch: the loop indexes full and want by the list's size.
  ASSERT_EQ(logs.size(), 3u);
  // SHA-256 of "", "a" and "b".
  const std::string full[] = {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                              "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",
                              "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d"};
  const AuditRow want[] = {
      {"[USER.LOGIN]", "user.login by admin at 02:00:00", "Chain Hash: e3b0c44298fc1c149afbf4c8..."},
      {"[MONITOR.CREATE]", "monitor.create by admin at 02:05:00", "Chain Hash: ca978112ca1bbdcafac231b3..."},
      {"[INCIDENT.ACK]", "incident.ack by admin at 02:08:00", "Chain Hash: 3e23e8160039594a33894f65..."},
  };
  for (size_t i = 0; i < logs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].hash_chain, full[i]);
    const AuditRow row = MakeAuditRow(logs[i]);
    EXPECT_EQ(row.badge, want[i].badge);
    EXPECT_EQ(row.title, want[i].title);
    EXPECT_EQ(row.hash_line, want[i].hash_line);
  }
  // The boundary of the shortening: 24 characters are printed whole, while a 25th is replaced by
  // three dots.
  AuditLogItem short_hash = logs[0];
  short_hash.hash_chain = std::string(24, 'f');
  EXPECT_EQ(MakeAuditRow(short_hash).hash_line, "Chain Hash: " + std::string(24, 'f'));
  short_hash.hash_chain += "0";
  EXPECT_EQ(MakeAuditRow(short_hash).hash_line, "Chain Hash: " + std::string(24, 'f') + "...");
}

TEST(AdminAuditView, VerifyCallsTheShellAndClaimsNothingAboutTheRealChain) {
  int verified = 0;
  auto view = NewAdminAuditView({.OnVerifyChain = [&] { ++verified; }});
  const auto before = view->Logs();
  FindViewButton(view->header_buttons(), "Verify Chain Integrity")->on_press();
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(view->Logs().size(), before.size());
  // The message must speak of samples and name the server command, and must not contain a word
  // that reads as a passed check.
  const std::string message(kAuditVerificationMessage);
  EXPECT_NE(message.find("samples"), std::string::npos);
  EXPECT_NE(message.find("ostrel-server audit verify"), std::string::npos);
  EXPECT_EQ(message.find("Intact"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::views
