// Verification of the audit log's hash chain.
#include <fmt/format.h>

#include <cstdio>

#include "server/cmd/ostrel-server/commands.h"
#include "server/cmd/ostrel-server/maintenance.h"

namespace ostrel::servercmd {

Error RunAudit(const std::vector<std::string>& args) {
  // Checked before the database is opened, so a usage mistake is reported even when no database
  // can be reached.
  if (args.empty() || args[0] != "verify") return Error::New("usage: audit verify");
  auto m = OpenMaintenance();
  if (!m.ok()) return m.error();
  auto verdict = (*m)->service->VerifyAuditLog(Context::Background());
  if (!verdict.ok()) return Error::Wrap("verifying audit log", verdict.error());
  // A broken chain is a completed check with valid unset, not a failed call. Returning it as an
  // error gives it exit status 1 like other failures; the ID reads 0 when the verdict names no
  // record.
  if (!verdict->valid) {
    return Error::New(fmt::format("AUDIT INTEGRITY FAILED: Corrupted record ID {} ({})", verdict->bad_id.value_or(0),
                                  verdict->reason));
  }
  std::printf("Audit log cryptographic integrity verified: %lld records intact.\n",
              static_cast<long long>(verdict->checked));
  return {};
}

}  // namespace ostrel::servercmd
