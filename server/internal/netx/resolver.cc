#include "server/internal/netx/resolver.h"

#include <ares.h>
#include <fmt/format.h>
#include <poll.h>

#include <mutex>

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
  if (res != nullptr) ares_freeaddrinfo(res);
}

std::string StatusText(int status) {
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA) return "no such host";
  return ares_strerror(status);
}

// Owns one channel; destroying it ends any query still running.
class Channel {
 public:
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  Error Init(const ResolverOptions& opts) {
    static std::once_flag once;
    static int init_status = ARES_SUCCESS;
    std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (init_status != ARES_SUCCESS) return Error::New(ares_strerror(init_status));
    ares_options o{};
    if (int st = ares_init_options(&ch_, &o, 0); st != ARES_SUCCESS) {
      ch_ = nullptr;
      return Error::New(ares_strerror(st));
    }
    if (!opts.servers.empty()) {
      if (int st = ares_set_servers_ports_csv(ch_, opts.servers.c_str()); st != ARES_SUCCESS)
        return Error::New(fmt::format("resolver servers {}: {}", opts.servers, ares_strerror(st)));
    }
    return {};
  }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Drives the channel until the lookup finishes or ctx ends.
void Drive(const Context& ctx, ares_channel ch, Lookup& l) {
  const int wake = ctx.WakeFd();
  while (!l.done) {
    if (ctx.Done()) {
      ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t n = 0;
    fds[n++] = {wake, POLLIN, 0};
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds[n++] = {socks[i], ev, 0};
    }
    timeval tv{};
    timeval* t = ares_timeout(ch, nullptr, &tv);
    auto limit = std::chrono::milliseconds(1000);
    if (t != nullptr) limit = std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n, ctx.BoundMs(limit));
    if (ready < 0 && errno != EINTR) {
      ares_cancel(ch);
      return;
    }
    bool any = false;
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      const bool rd = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool wr = fds[i].revents & (POLLOUT | POLLERR);
      ares_process_fd(ch, rd ? fds[i].fd : ARES_SOCKET_BAD, wr ? fds[i].fd : ARES_SOCKET_BAD);
    }
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
  }
}

}  // namespace

Result<std::vector<IpAddr>> LookupHost(const Context& ctx, std::string_view host, const ResolverOptions& opts) {
  if (auto ip = IpAddr::Parse(host)) return std::vector<IpAddr>{*ip};
  const std::string name(host);
  auto fail = [&](const Error& cause) { return Error::Wrap(fmt::format("lookup {}", name), cause); };
  if (Error err = ctx.Err()) return fail(err);
  if (name.empty() || name.find('\0') != std::string::npos) return fail(Error::New("no such host"));

  Channel ch;
  if (Error err = ch.Init(opts)) return fail(err);
  Lookup l;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  ares_getaddrinfo(ch.get(), name.c_str(), nullptr, &hints, OnAddrInfo, &l);
  Drive(ctx, ch.get(), l);
  if (Error err = ctx.Err(); err && l.status != ARES_SUCCESS) return fail(err);
  if (!l.done) return fail(Error::New("resolver stopped"));
  if (l.status != ARES_SUCCESS) return fail(Error::New(StatusText(l.status)));
  return std::move(l.addrs);
}

}  // namespace ostrel::netx
