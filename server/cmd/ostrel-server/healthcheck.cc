#include "server/cmd/ostrel-server/commands.h"
#include "server/internal/config/config.h"

namespace ostrel::servercmd {

Error RunHealthcheck() {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());
  return Error::New("healthcheck request failed: this build has no HTTP client");
}

}  // namespace ostrel::servercmd
