// The parts every server start-up has and the router requires (secret box,
// checker registry over the outbound policy), built as serve builds them.
// Header-only, for the bench programs.
#pragma once

#include <memory>
#include <string>

#include "core/pkg/runtime/error.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/netx/policy.h"
#include "server/internal/secret/box.h"

namespace ostrel::bench {

struct RouterParts {
  std::shared_ptr<const secret::Box> box;  // shared with the authentication service
  std::shared_ptr<checkers::Registry> registry;
};

inline Result<RouterParts> NewRouterParts() {
  auto box = secret::NewBox("k1", {{"k1", std::string(32, 'k')}});
  if (!box.ok()) return box.error();
  return RouterParts{std::make_shared<const secret::Box>(std::move(*box)),
                     checkers::NewRegistry(netx::DefaultPolicy())};
}

}  // namespace ostrel::bench
