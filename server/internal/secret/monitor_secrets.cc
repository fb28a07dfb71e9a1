/*
 * Fixes the purpose, table and column for monitor secrets in one place, so that sealing and
 * opening can differ only in the monitor id.
 */
#include "server/internal/secret/monitor_secrets.h"

#include "core/pkg/runtime/text.h"

namespace ostrel::secret {

namespace {
constexpr std::string_view kPurpose = "monitor";
constexpr std::string_view kTable = "monitors";
constexpr std::string_view kColumn = "secrets_ct";
}  // namespace

Result<std::string> OpenMonitorSecrets(const Box* box, int64_t monitor_id, std::string_view stored) {
  // Comes before the null check so that a monitor without secrets still works where no box is
  // configured.
  if (TrimSpace(stored).empty()) return std::string();
  if (box == nullptr) return Error::New("opening stored secrets: no secret box configured");
  auto plain = box->Decrypt(stored, kPurpose, kTable, kColumn, std::to_string(monitor_id));
  if (!plain.ok()) return Error::Wrap("opening stored secrets", plain.error());
  return plain;
}

Result<std::string> SealMonitorSecrets(const Box& box, int64_t monitor_id, std::string_view plaintext) {
  return box.Seal(plaintext, kPurpose, kTable, kColumn, std::to_string(monitor_id));
}

}  // namespace ostrel::secret
