// One c-ares channel driven under a Context, shared by the resolver and the
// DNS probe. Not thread-safe: one channel serves one lookup on one thread.
#pragma once

#include <ares.h>

#include <string>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::netx {

class AresChannel {
 public:
  AresChannel() = default;
  AresChannel(const AresChannel&) = delete;
  AresChannel& operator=(const AresChannel&) = delete;
  ~AresChannel();  // ends any query still running

  // Creates the channel with the given options (mask as for ares_init_options).
  Error Init(ares_options& options, int mask);
  // "ip:port,..."; empty keeps the system's configuration.
  Error SetServers(const std::string& servers);

  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Runs the channel until done turns true or ctx ends; on the end of ctx (or
// a failed poll) the pending queries are cancelled, which runs their
// callbacks with ARES_ECANCELLED.
void DriveAres(const Context& ctx, ares_channel ch, const bool& done);

}  // namespace ostrel::netx
