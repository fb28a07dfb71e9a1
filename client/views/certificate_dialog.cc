/*
 * Turns the facts of a TLS certificate into finished display text and draws it as a dialog.
 * BuildCertificateDialogContent does all the formatting once, into a content object that keeps no
 * pointer to the facts; the dialog owns that object and draws from it each frame. Copying puts the
 * prepared report on the clipboard and changes the button label and status line for the frames
 * that follow.
 */
#include "client/views/certificate_dialog.h"

#include <fmt/format.h>
#include <imgui.h>

#include "client/ui/controls.h"
#include "client/views/dialog_parts.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {

namespace {

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unharmed.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

// Trimming serves only to detect a blank value; any other value is stored with its own spacing.
void AddRow(std::vector<CertificateRow>& rows, std::string name, const std::string& value, bool highlighted) {
  rows.push_back({std::move(name), TrimSpace(value).empty() ? "--" : value, highlighted});
}

}  // namespace

std::string FormatCertificateTime(const Time& t) {
  const Time::Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// The order matters: an expired certificate can also have 14 days or fewer left, and must come out
// as danger, not warning. At 14 days the result is a warning, at 15 success.
ui::Importance CertificateBadgeImportance(const types::TLSCertificateDTO& c) {
  if (c.is_expired) return ui::Importance::kDanger;
  if (c.is_not_yet_valid) return ui::Importance::kWarning;
  if (c.days_remaining <= 14) return ui::Importance::kWarning;
  return ui::Importance::kSuccess;
}

// Null facts give the default content with has_facts false, which Draw and Copy both test first.
CertificateDialogContent BuildCertificateDialogContent(const types::TLSCertificateDTO* facts) {
  CertificateDialogContent out;
  if (facts == nullptr) return out;
  const types::TLSCertificateDTO& c = *facts;
  out.has_facts = true;
  out.title = c.subject.empty() ? "TLS Certificate" : c.subject;
  const std::string summary = c.Summary();
  out.badge = "[" + Upper(summary) + "]";
  out.badge_importance = CertificateBadgeImportance(c);
  auto& r = out.rows;
  AddRow(r, "Subject (CN)", c.subject, true);
  AddRow(r, "Issuer (CA)", c.issuer, false);
  // A zero time means the fact is absent, so its row is left out; subject and issuer always get a
  // row, with "--" when blank.
  if (!c.valid_from.IsZero()) AddRow(r, "Valid From", FormatCertificateTime(c.valid_from), false);
  if (!c.expires_at.IsZero()) {
    AddRow(r, "Expires At", fmt::format("{} ({})", FormatCertificateTime(c.expires_at), summary), true);
  }
  if (!c.dns_names.empty()) AddRow(r, "SANs (DNS)", Join(c.dns_names), false);
  if (!c.ip_addresses.empty()) AddRow(r, "SANs (IP)", Join(c.ip_addresses), false);
  // The table points into the caller's record, so it may be used only within this call. Empty
  // values are skipped, while one made only of blanks still gets a row reading "--".
  const std::pair<const char*, const std::string*> optional_rows[] = {
      {"Serial Number", &c.serial_number},
      {"SHA-256 Fingerprint", &c.fingerprint_sha256},
      {"Signature Algorithm", &c.signature_algorithm},
      {"Public Key Algorithm", &c.public_key_algorithm},
      {"TLS Protocol", &c.tls_version},
      {"Cipher Suite", &c.cipher_suite},
  };
  for (const auto& [name, value] : optional_rows) {
    if (!value->empty()) AddRow(r, name, *value, false);
  }
  out.report = c.FormatDetails();
  return out;
}

void CertificateDialogContent::Copy(ui::Clipboard* clipboard) {
  // Returns before the label changes, so the button never claims a copy that was not made.
  if (clipboard == nullptr || !has_facts) return;
  clipboard->SetText(report);
  copy_label = "✓ Copied to Clipboard";
  status = "Certificate details copied to clipboard!";
}

void CertificateDialogContent::Draw(ui::Clipboard* clipboard) {
  if (!has_facts) {
    ui::Label("No certificate information available.");
    return;
  }
  DrawIconTitle("tls", title);
  ImGui::SameLine();
  ui::Label(badge, {.importance = badge_importance, .bold = true});
  ImGui::Separator();
  // The fixed height makes long lists scroll inside the child, which keeps the copy button below
  // in view.
  ImGui::BeginChild("##rows", ImVec2(500, 280), false);
  if (ImGui::BeginTable("##facts", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ui::Label(row.name + ":", {.importance = ui::Importance::kLow, .bold = true});
      ImGui::TableNextColumn();
      ui::Label(row.value, {.bold = row.highlighted, .wrap = true});
    }
    // EndTable may be called only when BeginTable returned true, whereas EndChild below is due in
    // either case.
    ImGui::EndTable();
  }
  ImGui::EndChild();
  ImGui::Separator();
  if (ui::IconButton("copy", copy_label, "copy")) Copy(clipboard);
  ui::Label(status, {.importance = ui::Importance::kSuccess, .centered = true});
}

void CertificateDialog::DrawContent(ui::DialogFrame& frame) {
  content_.Draw(frame.clipboard());
  // The width given here has to match the button's width on the next line.
  PlaceDismissButton(74);
  if (ImGui::Button("Close##dismiss", ImVec2(74, 0))) frame.Close();
}

std::shared_ptr<CertificateDialog> NewCertificateDialog(const types::TLSCertificateDTO* facts, ui::Window* parent) {
  if (parent == nullptr) return nullptr;
  // Everything but the subject stays at its default. The local record may go out of scope, as the
  // content is built from it before the return.
  types::TLSCertificateDTO unknown;
  unknown.subject = "Unknown Certificate";
  return std::make_shared<CertificateDialog>(BuildCertificateDialogContent(facts ? facts : &unknown));
}

void ShowCertificateDialog(const types::TLSCertificateDTO* facts, ui::Window* parent) {
  // Absent facts open nothing here, so the "Unknown Certificate" record is reached only by calling
  // NewCertificateDialog directly.
  if (facts == nullptr || parent == nullptr) return;
  parent->dialogs().Show(NewCertificateDialog(facts, parent));
}

}  // namespace ostrel::views
