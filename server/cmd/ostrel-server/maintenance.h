// What the admin and audit commands work with: the configuration, a small
// pool as the application role, the secret box and the authentication
// service. Everything is released when the record goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"
#include "server/internal/auth/service.h"
#include "server/internal/config/config.h"
#include "server/internal/store/store.h"

namespace ostrel::servercmd {

struct Maintenance {
  config::Config cfg;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<auth::Service> service;  // built over store

  ~Maintenance();
};

// Loads the configuration, connects (at most 5 connections, at least 1,
// lifetime and idle time 60 s), builds the box and the service. Errors:
// "loading configuration: %w", a DatabaseFailure when the database cannot be
// reached, "initializing secret box: %w".
Result<std::unique_ptr<Maintenance>> OpenMaintenance();

// A database step that failed, for the operator who ran the command: what
// could not be done, then the database's own words on one second line.
Error DatabaseFailure(std::string_view what, const Error& cause);

}  // namespace ostrel::servercmd
