#include "server/cmd/ostrel-server/maintenance.h"

namespace ostrel::servercmd {

Maintenance::~Maintenance() {
  service.reset();
  if (store) store->Close();
}

Result<std::unique_ptr<Maintenance>> OpenMaintenance() {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());
  auto m = std::make_unique<Maintenance>();
  m->cfg = std::move(*cfg);
  auto s = store::Store::New(Context::Background(), m->cfg.AppDSN(), 5, 1, std::chrono::seconds(60),
                             std::chrono::seconds(60));
  if (!s.ok()) return Error::Wrap("connecting to database", m->cfg.Scrub(s.error()));
  m->store = std::move(*s);
  auto box = secret::NewBox(m->cfg.primary_master_key_id, m->cfg.master_keys);
  if (!box.ok()) return Error::Wrap("initializing secret box", box.error());
  m->service = auth::NewService(&m->store->Queries(), std::make_shared<const secret::Box>(*box), &m->store->Pool());
  return m;
}

}  // namespace ostrel::servercmd
