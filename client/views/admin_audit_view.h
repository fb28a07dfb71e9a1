// The audit log tab (administrators only; the shell decides). The list
// holds built-in sample entries made when the view is built; nothing is
// fetched and no action changes it. The real chain lives on the server and
// is checked there by "ostrel-server audit verify".
// Thread-safe: the entries sit behind the view's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/views/callbacks.h"
#include "client/views/incidents_view_kit.h"

namespace ostrel::views {

struct AuditLogItem {
  int64_t id = 0;  // not shown
  std::string action;
  std::string actor;
  SystemTime timestamp;
  std::string hash_chain;  // lowercase hexadecimal
};

struct AuditRow {
  std::string badge;      // "[USER.LOGIN]"
  std::string title;      // "user.login by admin at 09:15:00"
  std::string hash_line;  // "Chain Hash: <24 bytes>..."
};

AuditRow MakeAuditRow(const AuditLogItem& item);

// Three entries 10, 5 and 2 minutes before now, newest last.
std::vector<AuditLogItem> SampleAuditLog(SystemTime now);

// What the window tells the user on "Verify Chain Integrity": the entries
// shown are samples, so nothing about the real chain can be claimed here.
inline constexpr std::string_view kAuditVerificationTitle = "Audit Verification";
// The command needs the server's database settings, which only the server's
// host has: named as the server's first-run hint names its admin command.
inline constexpr std::string_view kAuditVerificationMessage =
    "The entries shown here are samples, not the server's audit log, so no chain was verified. "
    "To check the real audit hash chain, run on the server's host, with the server's settings: "
    "\"ostrel-server audit verify\" (\"scripts/run audit verify\" for a server run from a checkout).";

// The line under the tab's title: the entries below are built in.
inline constexpr char kAuditSampleNote[] = "Sample entries: this server offers no list of audit log entries.";

class AdminAuditView : public SampleListView<AuditLogItem, AdminAuditCallbacks> {
 public:
  AdminAuditView(AdminAuditCallbacks cb, std::vector<AuditLogItem> logs);

  void Draw() override;

  std::vector<AuditLogItem> Logs() const { return Items(); }
};

std::shared_ptr<AdminAuditView> NewAdminAuditView(AdminAuditCallbacks cb);

}  // namespace ostrel::views
