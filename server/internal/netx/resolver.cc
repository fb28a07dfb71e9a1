/*
 * Turns a host name into a list of distinct addresses with c-ares. LookupHost starts one query on
 * a channel of its own, DriveAres runs it, and OnAddrInfo leaves the outcome in the Lookup that
 * LookupHost then reads. Failures pass through one helper that puts "lookup" and the name in front
 * of the cause.
 */
#include "server/internal/netx/resolver.h"

#include <ares.h>
#include <fmt/format.h>
#include <poll.h>

#include <mutex>

#include "server/internal/netx/ares_channel.h"

namespace ostrel::netx {

namespace {

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IpAddr> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      auto ip = IpAddr::FromSockaddr(n->ai_addr, n->ai_addrlen);
      if (!ip) continue;
      bool seen = false;
      for (const IpAddr& a : l->addrs) seen = seen || a == *ip;
      if (!seen) l->addrs.push_back(*ip);
    }
  }
  // The addresses have been copied into IpAddr values by now, so the c-ares list can go.
  if (res != nullptr) ares_freeaddrinfo(res);
}

std::string StatusText(int status) {
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return "no such host";
  return ares_strerror(status);
}

}  // namespace

Result<std::vector<IpAddr>> LookupHost(const Context& ctx, std::string_view host, const ResolverOptions& opts) {
  // A literal needs no query and is returned even when ctx has already ended.
  if (auto ip = IpAddr::Parse(host)) return std::vector<IpAddr>{*ip};
  const std::string name(host);
  auto fail = [&](const Error& cause) { return Error::Wrap(fmt::format("lookup {}", name), cause); };
  if (Error err = ctx.Err()) return fail(err);
  // c_str() is read only up to the first NUL, so a name with one inside would be looked up as a
  // different, shorter name.
  if (name.empty() || name.find('\0') != std::string::npos) return fail(Error::New("no such host"));

  AresChannel ch;
  ares_options options{};
  if (Error err = ch.Init(options, 0)) return fail(err);
  if (Error err = ch.SetServers(opts.servers)) return fail(err);
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, OnAddrInfo, &l);
  DriveAres(ctx, ch.get(), l.done);
  // A successful answer is kept even if ctx has ended since; a failed one is then reported as the
  // context's error, not as a resolver status.
  if (Error err = ctx.Err(); err && l.status != ARES_SUCCESS) return fail(err);
  // status starts as ARES_SUCCESS, so without this test an unanswered query would pass as an empty
  // list.
  if (!l.done) return fail(Error::New("resolver stopped"));
  if (l.status != ARES_SUCCESS) return fail(Error::New(StatusText(l.status)));
  return std::move(l.addrs);
}

}  // namespace ostrel::netx
