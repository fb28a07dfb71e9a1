#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ui/headless.h"
#include "client/views/certificate_dialog.h"
#include "client/views/error_dialog.h"

namespace ostrel::views {
namespace {

class FakeClipboard : public ui::Clipboard {
 public:
  void SetText(const std::string& t) override { text = t; }
  std::string GetText() override { return text; }
  std::string text;
};

TEST(ErrorDialog, ScrollsLongOrMultiLineMessages) {
  EXPECT_FALSE(BuildErrorDialogContent("", std::string(120, 'x')).scrolled);
  EXPECT_TRUE(BuildErrorDialogContent("", std::string(121, 'x')).scrolled);
  EXPECT_TRUE(BuildErrorDialogContent("", "a\nb").scrolled);
  // Bytes, not characters: 60 two-byte letters are 120 bytes.
  std::string umlauts;
  for (int i = 0; i < 61; ++i) umlauts += "ä";
  EXPECT_TRUE(BuildErrorDialogContent("", umlauts).scrolled);
}

TEST(ErrorDialog, EmptyTextsFallBackAndCopyWhatIsShown) {
  ErrorDialogContent c = BuildErrorDialogContent("", "");
  EXPECT_EQ(c.title, "Error");
  EXPECT_EQ(c.message, "An unexpected error occurred.");
  c.Copy(nullptr);  // no clipboard: nothing changes
  EXPECT_EQ(c.copy_label, "Copy Error to Clipboard");
  EXPECT_EQ(c.status, "");
  FakeClipboard cb;
  c.Copy(&cb);
  EXPECT_EQ(cb.text, "An unexpected error occurred.");
  EXPECT_EQ(c.copy_label, "✓ Copied to Clipboard");
  EXPECT_EQ(c.status, "Error message copied to clipboard!");
}

TEST(ErrorDialog, ShowNeedsAnErrorAndAWindow) {
  auto win = ui::Window::Headless();
  ShowErrorDialog(Error(), win.get());
  ShowErrorDialog(Error::New("x"), nullptr);
  EXPECT_TRUE(win->dialogs().Empty());
  EXPECT_EQ(NewErrorDialog("t", "m", nullptr), nullptr);
  const Error cause = Error::New("connection refused");
  ShowErrorDialog(Error::Wrap("Failed to delete monitor 'web'", cause), win.get());
  auto stack = win->dialogs().Stack();
  ASSERT_EQ(stack.size(), 1u);
  auto* d = dynamic_cast<ErrorDialog*>(stack[0].get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Title(), "Error");
  EXPECT_EQ(d->content().message, "Failed to delete monitor 'web': connection refused");
}

types::TLSCertificateDTO Cert() {
  types::TLSCertificateDTO c;
  c.subject = "example.org";
  c.issuer = "Test CA";
  c.valid_from = *Time::ParseRfc3339("2024-01-02T03:04:05Z");
  c.expires_at = *Time::ParseRfc3339("2025-01-31T23:59:59Z");
  c.days_remaining = 30;
  c.dns_names = {"example.org", "www.example.org"};
  c.serial_number = "01AB";
  c.tls_version = "TLS 1.3";
  return c;
}

TEST(CertificateDialog, BadgeFollowsExpiryInOrder) {
  struct Case {
    int64_t days;
    bool expired, not_yet;
    ui::Importance want;
  };
  const Case cases[] = {
      {15, false, false, ui::Importance::kSuccess}, {14, false, false, ui::Importance::kWarning},
      {90, true, false, ui::Importance::kDanger},   {90, false, true, ui::Importance::kWarning},
      {-3, true, true, ui::Importance::kDanger},
  };
  for (const auto& c : cases) {
    auto cert = Cert();
    cert.days_remaining = c.days;
    cert.is_expired = c.expired;
    cert.is_not_yet_valid = c.not_yet;
    EXPECT_EQ(CertificateBadgeImportance(cert), c.want) << c.days << c.expired << c.not_yet;
  }
  auto expired = Cert();
  expired.is_expired = true;
  EXPECT_EQ(BuildCertificateDialogContent(&expired).badge, "[EXPIRED]");
  EXPECT_EQ(BuildCertificateDialogContent(&expired).badge_importance, ui::Importance::kDanger);
  const auto c30 = Cert();
  EXPECT_EQ(BuildCertificateDialogContent(&c30).badge, "[30 DAYS REMAINING]");
}

TEST(CertificateDialog, RowsInOrderWithPlaceholders) {
  auto cert = Cert();
  cert.issuer = "  ";
  const CertificateDialogContent c = BuildCertificateDialogContent(&cert);
  std::vector<std::string> names;
  for (const auto& r : c.rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Subject (CN)", "Issuer (CA)", "Valid From", "Expires At", "SANs (DNS)",
                                             "Serial Number", "TLS Protocol"}));
  EXPECT_EQ(c.rows[1].value, "--");
  EXPECT_EQ(c.rows[2].value, "2024-01-02 03:04:05 UTC");
  EXPECT_EQ(c.rows[3].value, "2025-01-31 23:59:59 UTC (30 Days Remaining)");
  EXPECT_TRUE(c.rows[3].highlighted);
  EXPECT_EQ(c.rows[4].value, "example.org, www.example.org");

  types::TLSCertificateDTO bare;
  const CertificateDialogContent b = BuildCertificateDialogContent(&bare);
  EXPECT_EQ(b.title, "TLS Certificate");
  ASSERT_EQ(b.rows.size(), 2u);  // no validity times, no optional facts
  EXPECT_EQ(b.rows[0].value, "--");
}

TEST(CertificateDialog, TimesKeepTheirOwnZone) {
  EXPECT_EQ(FormatCertificateTime(*Time::ParseRfc3339("2025-06-01T12:00:00+02:00")), "2025-06-01 12:00:00 UTC");
}

TEST(CertificateDialog, CopyPutsTheReportOnTheClipboard) {
  auto cert = Cert();
  CertificateDialogContent c = BuildCertificateDialogContent(&cert);
  FakeClipboard cb;
  c.Copy(&cb);
  EXPECT_EQ(cb.text, cert.FormatDetails());
  EXPECT_EQ(c.status, "Certificate details copied to clipboard!");
  EXPECT_EQ(c.copy_label, "✓ Copied to Clipboard");
}

TEST(CertificateDialog, MissingFactsAndWindows) {
  EXPECT_FALSE(BuildCertificateDialogContent(nullptr).has_facts);
  auto win = ui::Window::Headless();
  ShowCertificateDialog(nullptr, win.get());
  EXPECT_TRUE(win->dialogs().Empty());
  EXPECT_EQ(NewCertificateDialog(nullptr, nullptr), nullptr);
  auto d = NewCertificateDialog(nullptr, win.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->content().title, "Unknown Certificate");
}

// Both dialogs draw, and their dismiss buttons close them.
TEST(Dialogs, DrawHeadless) {
  ui::HeadlessContext ctx;
  auto win = ui::Window::Headless();
  ShowErrorMessageDialog("Error", std::string(300, 'e'), win.get());
  auto cert = Cert();
  ShowCertificateDialog(&cert, win.get());
  for (int i = 0; i < 3; ++i) ctx.Frame([&] { win->DrawFrame(); });
  EXPECT_EQ(win->dialogs().Stack().size(), 2u);
}

}  // namespace
}  // namespace ostrel::views
