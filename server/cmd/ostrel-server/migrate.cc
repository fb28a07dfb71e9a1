#include "server/cmd/ostrel-server/commands.h"
#include "server/internal/config/config.h"

namespace ostrel::servercmd {

Error RunMigrate(std::FILE* /*out*/) {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());
  return Error::New("executing migrations: this build has no migration runner");
}

}  // namespace ostrel::servercmd
