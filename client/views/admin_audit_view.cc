/*
 * Formats audit entries as table rows and draws them under a header with two buttons. Each frame
 * works on its own copy of the entries, and a button press is only noted while drawing, then acted
 * on at the end. The factory supplies sample entries dated back from the moment it is called.
 */
#include "client/views/admin_audit_view.h"

#include <fmt/format.h>
#include <imgui.h>
#include <openssl/evp.h>

#include "client/ui/controls.h"
#include "client/views/view_text.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::views {
namespace {

// Gives 64 hex digits for the 32-byte digest, or an empty string when hashing fails.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  return HexLower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

}  // namespace

AuditRow MakeAuditRow(const AuditLogItem& item) {
  AuditRow row;
  row.badge = "[" + UnicodeToUpper(item.action) + "]";
  row.title = fmt::format("{} by {} at {}", item.action, item.actor, FormatLocalTime(item.timestamp, "%H:%M:%S"));
  constexpr size_t kShown = 24;
  // A 64-digit hash shows its first 24 digits and dots; one of 24 or fewer is shown whole, without
  // dots.
  row.hash_line = item.hash_chain.size() > kShown ? "Chain Hash: " + item.hash_chain.substr(0, kShown) + "..."
                                                  : "Chain Hash: " + item.hash_chain;
  return row;
}

std::vector<AuditLogItem> SampleAuditLog(SystemTime now) {
  using std::chrono::minutes;
  // Each hash covers a fixed text, not the entry or the one before it, so these rows do not form a
  // real chain.
  return {
      {1, "user.login", "admin", now - minutes(10), Sha256Hex("")},
      {2, "monitor.create", "admin", now - minutes(5), Sha256Hex("a")},
      {3, "incident.ack", "admin", now - minutes(2), Sha256Hex("b")},
  };
}

AdminAuditView::AdminAuditView(AdminAuditCallbacks cb, std::vector<AuditLogItem> logs)
    : SampleListView(std::move(cb), std::move(logs)) {
  // Taken from callbacks_ because cb has already been moved into the base.
  header_ = {
      {"Verify Chain Integrity", "verify", ui::Importance::kNormal, callbacks_.OnVerifyChain},
      {"Refresh", "refresh", ui::Importance::kNormal, callbacks_.OnRefresh},
  };
}

void AdminAuditView::Draw() {
  const std::vector<AuditLogItem> items = Logs();
  const ViewButton* pressed = DrawViewHeader("Cryptographic Audit Log (Admin Only)", kAuditSampleNote, header_);
  DrawRowList("audit", {170, 0}, items.size(), [&](size_t i) {
    const AuditRow row = MakeAuditRow(items[i]);
    ImGui::PushID(static_cast<int>(items[i].id));
    ImGui::TableNextColumn();
    ui::Label(row.badge, {.importance = ui::Importance::kLow, .bold = true});
    ImGui::TableNextColumn();
    ui::Label(row.title, {.bold = true});
    ui::Label(row.hash_line, {.importance = ui::Importance::kLow});
    ImGui::PopID();
  });
  // Runs after the last row is drawn; a button without a callback does nothing.
  if (pressed != nullptr && pressed->on_press) pressed->on_press();
}

std::shared_ptr<AdminAuditView> NewAdminAuditView(AdminAuditCallbacks cb) {
  return std::make_shared<AdminAuditView>(std::move(cb), SampleAuditLog(std::chrono::system_clock::now()));
}

}  // namespace ostrel::views
