/*
 * Reads SNMP values over UDP and returns them as a map from identifier to value. Get builds one
 * request and judges the agent's error status; Exchange resolves the host, takes the first address
 * the policy permits and repeats dial, send, receive and decode until an answer fits or the
 * attempts run out. The constructor settles the configuration, which is just read afterwards, so
 * concurrent calls share the process-wide request id counter and no other changing state here.
 */
#include "server/internal/snmp/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/pkg/runtime/required.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/netx/conn.h"
#include "server/internal/netx/dialer.h"
#include "server/internal/netx/resolver.h"
#include "server/internal/netx/sanitize.h"

namespace ostrel::snmp {
namespace {

constexpr size_t kMaxDatagram = 8192;

RequestIds& ProcessRequestIds() {
  static RequestIds ids;
  return ids;
}

// Get needs the tag for this test, because DecodeValue turns these markers into ordinary strings
// that an agent could also send as text.
bool IsException(uint8_t tag) {
  return tag == kTagNoSuchObject || tag == kTagNoSuchInstance || tag == kTagEndOfMibView;
}

// Plain text on purpose: these failures end up in probe diagnostics, and
// the system texts inside may carry addresses.
Error Diagnostic(const std::string& text) { return Error::New(netx::SanitizeDiagnostic(text)); }

}  // namespace

int32_t RequestIds::Next() {
  int32_t cur = last_.load(std::memory_order_relaxed);
  int32_t next;
  // A CAS loop rather than fetch_add, which would run into negative ids.
  do {
    // A failed exchange reloads cur with the value another thread stored, so next must be worked
    // out again inside the loop. After 2147483647 comes 1, leaving out 0.
    next = cur == std::numeric_limits<int32_t>::max() ? 1 : cur + 1;
  } while (!last_.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

Client::Client(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.port <= 0) cfg_.port = 161;
  if (cfg_.community.empty()) cfg_.community = "public";
  if (cfg_.timeout <= std::chrono::nanoseconds::zero()) cfg_.timeout = std::chrono::seconds(5);
  // Zero stays as given and means a single attempt.
  if (cfg_.retries < 0) cfg_.retries = 1;
  cfg_.policy = Required(std::move(cfg_.policy), "outbound policy");
}

Client NewClient(std::string host, int port, std::string community, int version, std::chrono::nanoseconds timeout,
                 int retries, std::shared_ptr<const netx::Policy> policy) {
  return Client(Config{
      .host = std::move(host),
      .port = port,
      .community = std::move(community),
      .version = version,
      .timeout = timeout,
      .retries = retries,
      .policy = std::move(policy),
  });
}

Result<std::map<std::string, Value>> Client::Get(const Context& ctx, std::span<const std::string> oids) const {
  if (oids.empty()) return Error::New("at least one oid is required");
  Packet request{
      .version = cfg_.version,
      .community = cfg_.community,
      .pdu_type = kPduGetRequest,
      .request_id = ProcessRequestIds().Next(),
  };
  for (const std::string& oid : oids) request.var_binds.push_back({.oid = oid});

  auto response = Exchange(ctx, request);
  if (!response.ok()) return response.error();

  if (response->error_status == 0) {
    std::map<std::string, Value> out;
    for (VarBind& vb : response->var_binds) {
      if (!IsException(vb.tag)) out.insert_or_assign(std::move(vb.oid), std::move(vb.value));
    }
    return out;
  }
  // A v1 agent fails the whole request for one unknown identifier; asking
  // each alone still reads the ones it knows.
  if (oids.size() > 1) {
    std::map<std::string, Value> merged;
    for (const std::string& oid : oids) {
      // The inner call gets exactly one identifier, so it cannot split again. Three identifiers
      // with one unknown cost four exchanges, the joint one and three single ones.
      auto one = Get(ctx, std::span(&oid, 1));
      if (!one.ok()) continue;
      for (auto& [k, v] : *one) merged.insert_or_assign(k, std::move(v));
    }
    // With nothing merged, the error of the joint request is reported, not that of a single one.
    if (!merged.empty()) return merged;
  }
  return Error::New(fmt::format("snmp error status {} at index {}", response->error_status, response->error_index));
}

// Failures before the loop return at once; dial, write, read and decode failures inside it are
// kept in last and lead to another attempt. A nonzero SNMP error status still counts as an answer
// here and is left to Get.
Result<Packet> Client::Exchange(const Context& ctx, const Packet& request) const {
  const std::string host(TrimSpace(cfg_.host));
  if (host.empty()) return Error::New("snmp host is required");
  // Checked before the cast to 16 bits, which would quietly turn 70000 into 4464.
  if (cfg_.port < 1 || cfg_.port > 65535) return Error::New(fmt::format("invalid snmp port {}", cfg_.port));
  const auto port = static_cast<uint16_t>(cfg_.port);
  const std::shared_ptr<const netx::Policy>& policy = cfg_.policy;

  auto resolved = netx::LookupHost(ctx, host, policy->GetResolverOptions());
  if (!resolved.ok()) return Error::Wrap(fmt::format("resolving host {}", host), resolved.error());
  if (resolved->empty()) return Error::New(fmt::format("no ip addresses found for host {}", host));
  std::optional<netx::IpAddr> target;
  for (const netx::IpAddr& ip : *resolved) {
    if (!policy->ValidateIP(ip.Bytes())) {
      target = ip;
      break;
    }
  }
  if (!target) return Diagnostic(fmt::format("connection to {} blocked by security policy", host));

  auto wire = EncodePacket(request);
  if (!wire.ok()) return Error::Wrap("encoding request", wire.error());

  // The dialer re-checks the exact address before connecting.
  const netx::SafeDialer dialer(policy, std::chrono::nanoseconds::zero());
  const int attempts = std::max(cfg_.retries, 0) + 1;
  Error last;
  for (int i = 0; i < attempts; ++i) {
    if (Error err = ctx.Err()) return Diagnostic(fmt::format("snmp request canceled: {}", err.Text()));

    // Retries share the caller's deadline instead of multiplying it.
    auto attempt_timeout = std::chrono::duration_cast<Context::Clock::duration>(cfg_.timeout);
    if (auto remaining = ctx.Remaining()) {
      if (*remaining <= Context::Clock::duration::zero()) return Error::New("snmp request deadline exceeded");
      // What is left is split over the attempts still to come: 900 ms for three gives 300 ms each,
      // and if the first fails at once, the next may use about 450 ms. A share that rounds down to
      // zero is ignored, and one above the configured timeout does not lengthen it.
      const auto share = *remaining / (attempts - i);
      if (share > Context::Clock::duration::zero() && share < attempt_timeout) attempt_timeout = share;
    }
    const Context attempt = ctx.WithTimeout(attempt_timeout);

    auto conn = dialer.DialAddr(attempt, "udp", *target, port);
    if (!conn.ok()) {
      last = conn.error();
      continue;
    }
    if (Error err = conn->WriteAll(attempt, *wire)) {
      last = err;
      continue;
    }
    std::string buf(kMaxDatagram, '\0');
    const netx::ReadResult read = conn->Read(attempt, std::span(buf.data(), buf.size()));
    conn->Close();
    if (read.err) {
      last = read.err;
      continue;
    }
    // Cuts off the zero filling, which the decoder would otherwise see as part of the datagram.
    buf.resize(read.n);

    auto response = DecodePacket(buf);
    if (!response.ok()) {
      last = Error::Wrap("decoding response", response.error());
      continue;
    }
    // A stray or forged answer uses up the attempt rather than being taken.
    if (response->request_id != request.request_id) {
      last =
          Error::New(fmt::format("request id mismatch: expected {}, got {}", request.request_id, response->request_id));
      continue;
    }
    if (response->pdu_type != kPduGetResponse) {
      last = Error::New(fmt::format("unexpected pdu type 0x{:02x}, expected a response", response->pdu_type));
      continue;
    }
    return response;
  }
  return Diagnostic(fmt::format("snmp request failed after {} attempts: {}", attempts, last.Text()));
}

}  // namespace ostrel::snmp
