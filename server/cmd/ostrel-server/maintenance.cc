/*
 * Opens what the admin and audit commands need and words their database errors for an operator.
 * OpenMaintenance fills one record in order: configuration, store, secret box, then a service over
 * the store's pool. A failing step returns early and destroys the half-filled record, so the
 * destructor has to cope with a missing store.
 */
#include "server/cmd/ostrel-server/maintenance.h"

#include <algorithm>

#include "core/pkg/runtime/text.h"

namespace ostrel::servercmd {

namespace {

// The lines of text, trimmed, joined as sentences: the driver's lines often
// end without a stop ("Connection refused" then "Is the server running...").
std::string OneLine(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    const std::string_view line = TrimSpace(text.substr(0, nl));
    // Without a final newline nl is already text.size(), so the clamp keeps the removal within the
    // text and the loop ends.
    text.remove_prefix(std::min(nl + 1, text.size()));
    if (line.empty()) continue;
    // "Connection refused\nIs the server running?" becomes "Connection refused. Is the server
    // running?"; a line that already ends in one of these marks is followed by a space alone.
    if (!out.empty()) out += std::string_view(".?!:;,").find(out.back()) == std::string_view::npos ? ". " : " ";
    out += line;
  }
  return out;
}

}  // namespace

Error DatabaseFailure(std::string_view what, const Error& cause) {
  return Error::WithCauses(std::string(what) + "\n  " + OneLine(cause.Text()), {cause});
}

Maintenance::~Maintenance() {
  // The service was built on the store's pool, so it goes before the pool is closed.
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
  if (!s.ok()) {
    return DatabaseFailure("cannot connect to the database; the OSTREL_DB_ settings must be those the server runs with",
                           m->cfg.Scrub(s.error()));
  }
  m->store = std::move(*s);
  auto box = secret::NewBox(m->cfg.primary_master_key_id, m->cfg.master_keys);
  if (!box.ok()) return Error::Wrap("initializing secret box", box.error());
  m->service = auth::NewService(m->store->Pool(), std::make_shared<const secret::Box>(*box));
  return m;
}

}  // namespace ostrel::servercmd
