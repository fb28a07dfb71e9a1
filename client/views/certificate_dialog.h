// The TLS certificate dialog: the facts of an HTTPS or TLS check as labelled
// rows under a coloured status badge, with a copyable plain-text report.
// Show may be called from any thread; drawing and copying are UI-thread work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/theme.h"
#include "client/ui/window.h"
#include "core/pkg/types/tls_certificate.h"

namespace ostrel::views {

struct CertificateRow {
  std::string name;
  std::string value;  // "--" for a blank value
  bool highlighted = false;
};

struct CertificateDialogContent {
  bool has_facts = false;  // false: only "No certificate information available."
  std::string title;
  std::string badge;  // "[EXPIRED]", "[30 DAYS REMAINING]"
  ui::Importance badge_importance = ui::Importance::kSuccess;
  std::vector<CertificateRow> rows;
  std::string report;  // what the copy button copies
  std::string copy_label = "Copy Certificate Details";
  std::string status;

  void Copy(ui::Clipboard* clipboard);
  void Draw(ui::Clipboard* clipboard);
};

// "2025-01-31 23:59:59 UTC", in the zone the time carries.
std::string FormatCertificateTime(const Time& t);
// Danger when expired, warning when not yet valid or 14 days or fewer left.
ui::Importance CertificateBadgeImportance(const types::TLSCertificateDTO& c);

CertificateDialogContent BuildCertificateDialogContent(const types::TLSCertificateDTO* facts);

class CertificateDialog : public ui::Dialog {
 public:
  explicit CertificateDialog(CertificateDialogContent content) : content_(std::move(content)) {}
  std::string Title() const override { return "TLS Certificate Information"; }
  ImVec2 Size() const override { return ImVec2(540, 480); }
  void DrawContent(ui::DialogFrame& frame) override;
  const CertificateDialogContent& content() const { return content_; }

 private:
  CertificateDialogContent content_;
};

// nullptr without a window; absent facts become a record whose only fact is
// the subject "Unknown Certificate".
std::shared_ptr<CertificateDialog> NewCertificateDialog(const types::TLSCertificateDTO* facts, ui::Window* parent);
// Nothing without facts or without a window.
void ShowCertificateDialog(const types::TLSCertificateDTO* facts, ui::Window* parent);

}  // namespace ostrel::views
