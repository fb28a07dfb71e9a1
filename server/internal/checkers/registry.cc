/*
 * Builds the map from monitor type names to checkers and answers lookups in it. NewRegistry walks
 * the constant table, gives each factory the same policy and host limiter, registers what it
 * returns, and then adds push and group, which are also kept under their concrete types. Writers
 * take the lock exclusively and readers share it; lookups hand out shared pointers, so a check
 * runs without holding the lock.
 */
#include "server/internal/checkers/registry.h"

#include <fmt/format.h>

#include <mutex>

#include "core/pkg/runtime/required.h"
#include "server/internal/checkers/database.h"
#include "server/internal/checkers/dns.h"
#include "server/internal/checkers/docker.h"
#include "server/internal/checkers/group.h"
#include "server/internal/checkers/http.h"
#include "server/internal/checkers/icmp.h"
#include "server/internal/checkers/mikrotik.h"
#include "server/internal/checkers/protocol.h"
#include "server/internal/checkers/push.h"
#include "server/internal/checkers/tcp.h"
#include "server/internal/checkers/tls.h"
#include "server/internal/checkers/unifi.h"

namespace ostrel::checkers {

namespace {

// Answers through NotAttempted rather than Verdict, so success stays false even for an upside-down
// target.
class NotImplemented final : public Checker {
 public:
  explicit NotImplemented(std::string_view type) : type_(type) {}
  Result Check(const Context& /*ctx*/, const Target& /*target*/) const override {
    return NotAttempted(std::chrono::nanoseconds(0), fmt::format("{} checks are not implemented yet", type_));
  }

 private:
  // An owned copy, because the type name arrives as a view that may not outlive the checker.
  std::string type_;
};

using Factory = std::shared_ptr<Checker> (*)(const CheckerDeps&);

// The name is a view of a string literal, which lives as long as the program, so the table can be
// constexpr.
struct Entry {
  std::string_view type;
  Factory make;
};

// One line per monitor type, in registration order; push and group follow
// (see NewRegistry). To add a probe, declare its factory in its own header,
// include it above and put it on its line.
// clang-format off
constexpr Entry kEntries[] = {
    {"http", MakeHTTPChecker},
    {"https", MakeHTTPChecker},  // a second, identical instance
    {"tcp", MakeTCPChecker},
    {"dns", MakeDNSChecker},
    {"tls", MakeTLSChecker},
    {"icmp", MakeICMPChecker},
    {"docker", MakeDockerChecker},
    {"postgres", MakeDatabaseChecker},  // every database type gets its own instance
    {"mysql", MakeDatabaseChecker},
    {"redis", MakeDatabaseChecker},
    {"mongodb", MakeDatabaseChecker},
    {"sqlserver", MakeDatabaseChecker},
    {"mssql", MakeDatabaseChecker},  // the client's name for SQL Server
    {"grpc", MakeProtocolChecker},    // protocol "grpc", port 50051, tcp
    {"mqtt", MakeProtocolChecker},    // protocol "mqtt", port 1883, tcp
    {"radius", MakeProtocolChecker},  // protocol "radius", port 1812, udp
    {"game", MakeProtocolChecker},    // protocol "game", port 27015, udp
    {"mikrotik", MakeMikrotikChecker},
    {"unifi", MakeUnifiChecker},
};
// clang-format on

}  // namespace

const Error& ErrUnknownCheckerType() {
  // One shared instance, built on the first call. Get adds it as a cause, so callers can match the
  // error with Is whatever name its text carries.
  static const Error e = Error::New("unknown checker type");
  return e;
}

std::shared_ptr<Checker> NotImplementedChecker(const CheckerDeps& deps) {
  return std::make_shared<NotImplemented>(deps.type);
}

Registry::Registry(std::shared_ptr<const netx::Policy> policy)
    : policy_(Required(std::move(policy), "outbound policy")),
      limiter_(std::make_shared<netx::HostConcurrencyLimiter>(kMaxProbesPerHost)) {}

void Registry::Register(std::string name, std::shared_ptr<Checker> c) {
  std::unique_lock lock(mu_);
  checkers_[std::move(name)] = std::move(c);
}

ostrel::Result<std::shared_ptr<Checker>> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  // The map's transparent comparison lets the view be looked up without building a string.
  auto it = checkers_.find(name);
  // A name stored with a null checker counts as unknown, so a successful Get never yields null.
  if (it == checkers_.end() || !it->second)
    return Error::WithCauses(fmt::format("{}: {}", ErrUnknownCheckerType().Text(), name), {ErrUnknownCheckerType()});
  // The returned pointer shares ownership, so a checker replaced meanwhile stays alive for whoever
  // is using it.
  return it->second;
}

void Registry::RegisterPush(std::shared_ptr<PushChecker> c) {
  std::unique_lock lock(mu_);
  // Copy first, then move: the other order would leave push_ null. Both writes share one lock, so
  // no reader sees Push() and Get("push") disagree halfway.
  push_ = c;
  checkers_["push"] = std::move(c);
}

void Registry::RegisterGroup(std::shared_ptr<GroupChecker> c) {
  std::unique_lock lock(mu_);
  group_ = c;
  checkers_["group"] = std::move(c);
}

std::shared_ptr<PushChecker> Registry::Push() const {
  std::shared_lock lock(mu_);
  return push_;
}

std::shared_ptr<GroupChecker> Registry::Group() const {
  std::shared_lock lock(mu_);
  return group_;
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  // The map is ordered, so the names come out sorted, not in registration order.
  for (const auto& [name, c] : checkers_) names.push_back(name);
  return names;
}

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<const netx::Policy> policy) {
  auto r = std::make_shared<Registry>(std::move(policy));
  for (const Entry& e : kEntries) {
    // The type name lets one factory serve several entries, as MakeDatabaseChecker does for six
    // names.
    const CheckerDeps deps{e.type, r->GetPolicy(), r->Limiter()};
    r->Register(std::string(e.type), e.make(deps));
  }
  // These two are built without policy or limiter, and their typed registration is what makes
  // Push() and Group() non-null. With the 19 table entries they make 21 names.
  r->RegisterPush(std::make_shared<PushChecker>());
  r->RegisterGroup(std::make_shared<GroupChecker>());
  return r;
}

}  // namespace ostrel::checkers
