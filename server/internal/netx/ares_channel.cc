/*
 * Wraps the life of a c-ares channel and runs its event loop on the calling thread. Init must
 * succeed before SetServers or DriveAres gets the channel. DriveAres polls the channel's sockets
 * next to the context's wake-up descriptor and hands ready ones to c-ares, whose callbacks run
 * inside that call; done is expected to change there, so it is read again each round.
 */
#include "server/internal/netx/ares_channel.h"

#include <fmt/format.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace ostrel::netx {

AresChannel::~AresChannel() {
  if (ch_ != nullptr) ares_destroy(ch_);
}

Error AresChannel::Init(ares_options& options, int mask) {
  static std::once_flag once;
  static int init_status = ARES_SUCCESS;
  // Library set-up is done once per process, and its status is kept, so after a failure each later
  // Init reports the same error.
  std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
  if (init_status != ARES_SUCCESS) return Error::New(ares_strerror(init_status));
  if (int st = ares_init_options(&ch_, &options, mask); st != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was not created.
    ch_ = nullptr;
    return Error::New(ares_strerror(st));
  }
  return {};
}

Error AresChannel::SetServers(const std::string& servers) {
  if (servers.empty()) return {};
  if (int st = ares_set_servers_ports_csv(ch_, servers.c_str()); st != ARES_SUCCESS)
    return Error::New(fmt::format("resolver servers {}: {}", servers, ares_strerror(st)));
  return {};
}

void DriveAres(const Context& ctx, ares_channel ch, const bool& done) {
  const int wake = ctx.WakeFd();
  while (!done) {
    if (ctx.Done()) {
      ares_cancel(ch);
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
    // Rounds up to whole milliseconds: 1 microsecond gives (1 + 999) / 1000 = 1, where rounding
    // down would give 0 and make the loop spin.
    if (t != nullptr) limit = std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000);
    const int ready = ::poll(fds, n, ctx.BoundMs(limit));
    if (ready < 0 && errno != EINTR) {
      ares_cancel(ch);
      return;
    }
    bool any = false;
    // Slot 0 is the wake-up descriptor; it only ends the poll, and the next round sees ctx.Done().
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

}  // namespace ostrel::netx
