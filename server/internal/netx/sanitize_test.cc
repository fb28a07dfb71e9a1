/*
 * Compares SanitizeDiagnostic's exact output for a table of short inputs, then checks the length
 * cut with long strings built by repetition.
 */
#include "server/internal/netx/sanitize.h"

#include <gtest/gtest.h>

namespace ostrel::netx {
namespace {

TEST(SanitizeTest, Table) {
  // Both sides are std::string, not char pointers: the control-character row passes its length,
  // 20, so the bytes after the embedded NUL take part.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"dial tcp 10.0.0.5:443: connect: connection refused", "dial tcp [ip-redacted]:443: connect: connection refused"},
      {"from 1.2.3.4 and 255.255.255.255", "from [ip-redacted] and [ip-redacted]"},
      {"version 1.2.3.4.5", "version [ip-redacted].5"},
      {"x1.2.3.4 stays glued", "x1.2.3.4 stays glued"},  // no word boundary before the 1
      {"1234.1.1.1 too long", "1234.1.1.1 too long"},
      {"dial tcp [2001:db8:0:0:0:0:0:1]:80", "dial tcp [[ip-redacted]]:80"},
      {"compressed 2001:db8::1 stays", "compressed 2001:db8::1 stays"},
      {"tab\tnl\ncr\r kept", "tab\tnl\ncr\r kept"},
      {std::string("bell\a nul\0 esc\x1b del\x7f", 20), "bell nul esc del"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"caf\xc3\xa9 10.0.0.1", "caf\xc3\xa9 [ip-redacted]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeDiagnostic(in), want) << in;
}

TEST(SanitizeTest, CutsByCodePoints) {
  EXPECT_EQ(SanitizeDiagnostic(std::string(512, 'a')), std::string(512, 'a'));
  // The dots count towards the limit: 509 + 3 = 512.
  EXPECT_EQ(SanitizeDiagnostic(std::string(600, 'a')), std::string(509, 'a') + "...");
  std::string euros;
  // Each euro sign is one code point in three bytes, so 600 make 1800 bytes; a cut by bytes would
  // keep far fewer than 509.
  for (int i = 0; i < 600; ++i) euros += "\xe2\x82\xac";
  std::string want;
  for (int i = 0; i < 509; ++i) want += "\xe2\x82\xac";
  EXPECT_EQ(SanitizeDiagnostic(euros), want + "...");
  // Dropped control characters do not count against the limit.
  EXPECT_EQ(SanitizeDiagnostic(std::string(512, 'a') + std::string(100, '\x01')), std::string(512, 'a'));
}

}  // namespace
}  // namespace ostrel::netx
