// A small community-based SNMP (v1, v2c) client: GET over UDP, only to
// addresses the outbound policy permits.
//
// A Client holds only its configuration and is safe to use from several
// tasks at once; every attempt opens its own socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/netx/policy.h"
#include "server/internal/snmp/packet.h"

namespace ostrel::snmp {

struct Config {
  std::string host;
  int port = 161;
  std::string community = "public";
  int version = 1;                                             // 0 = v1, 1 = v2c (see ParseSNMPVersion)
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // per attempt
  int retries = 1;
  std::shared_ptr<const netx::Policy> policy;  // required
};

class Client {
 public:
  // Fills the gaps as NewClient does.
  explicit Client(Config cfg);

  const Config& cfg() const { return cfg_; }

  // Asks for every identifier in one GetRequest and maps each answered
  // identifier to its value; bindings the agent marks noSuchObject,
  // noSuchInstance or endOfMibView are left out. When the agent reports an
  // error for a request of several identifiers, each is asked alone and
  // whatever succeeds is returned. Attempts share ctx's deadline.
  Result<std::map<std::string, Value>> Get(const Context& ctx, std::span<const std::string> oids) const;

 private:
  Result<Packet> Exchange(const Context& ctx, const Packet& request) const;

  Config cfg_;
};

// port <= 0 becomes 161, an empty community "public", a timeout <= 0 five
// seconds, negative retries 1; the policy is required.
Client NewClient(std::string host, int port, std::string community, int version, std::chrono::nanoseconds timeout,
                 int retries, std::shared_ptr<const netx::Policy> policy);

// Request ids 1, 2, ... 2147483647, then 1 again; thread-safe. One process-
// wide instance numbers every request.
class RequestIds {
 public:
  explicit RequestIds(int32_t last = 0) : last_(last) {}
  int32_t Next();

 private:
  std::atomic<int32_t> last_;
};

}  // namespace ostrel::snmp
