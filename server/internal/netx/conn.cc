/*
 * Implements a non-blocking socket whose calls look blocking to the caller. Read and WriteAll try
 * the system call first and go to Wait only when it would block, then try again. Wait is also
 * where the context's end turns into an error text. The descriptor has one owner at a time, and -1
 * marks a Conn that holds none.
 */
#include "server/internal/netx/conn.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/pkg/runtime/text.h"

namespace ostrel::netx {

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string text = s;
  // Lower-cases a plain first word, "Connection refused" becoming "connection refused", but leaves
  // a text alone that starts with two capitals, as an acronym does.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Conn::Conn(int fd, std::string network, IpAddr remote, uint16_t port)
    : fd_(fd), network_(std::move(network)), remote_(std::move(remote)), port_(port) {}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      network_(std::move(other.network_)),
      remote_(std::move(other.remote_)),
      port_(other.port_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over, or it would leak; the
    // check above keeps a self-move from closing its own socket.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    network_ = std::move(other.network_);
    remote_ = std::move(other.remote_);
    port_ = other.port_;
  }
  return *this;
}

void Conn::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Conn::Release() { return std::exchange(fd_, -1); }

std::string Conn::RemoteAddr() const { return JoinHostPort(remote_.ToString(), std::to_string(port_)); }

Error Conn::SysError(std::string_view op, int err) const {
  return Error::New(fmt::format("{} {} {}: {}", op, network_, RemoteAddr(), ErrnoText(err)));
}

Error Conn::Wait(const Context& ctx, short events, std::string_view op) const {
  if (fd_ < 0) return Error::New(fmt::format("{} {}: use of closed network connection", op, network_));
  const int wake = ctx.WakeFd();
  for (;;) {
    // Checked before every poll, so a wake-up or an expired time limit comes back here and gets
    // its error text.
    if (Error err = ctx.Err()) {
      const bool timeout = err.Is(ErrDeadlineExceeded());
      return Error::WithCauses(
          fmt::format("{} {} {}: {}", op, network_, RemoteAddr(), timeout ? "i/o timeout" : "operation was canceled"),
          {err});
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    // Without a deadline only cancellation ends the wait; wake up now and
    // then anyway so a lost wake-up cannot hang a worker forever.
    const int n = ::poll(fds, 2, ctx.BoundMs(std::chrono::seconds(60)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError(op, errno);
    }
    // Error and hang-up events count as ready too; the caller's next system call brings out the
    // actual error.
    if (fds[0].revents != 0) return {};
  }
}

ReadResult Conn::Read(const Context& ctx, std::span<char> buf) {
  for (;;) {
    if (fd_ < 0) return {0, Error::New(fmt::format("read {}: use of closed network connection", network_))};
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) {
      // On a datagram socket 0 bytes is not the end of input, so it is returned without an error.
      if (network_.starts_with("udp") && !buf.empty()) return {0, {}};  // an empty datagram
      return {0, ErrEOF()};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, SysError("read", errno)};
    if (Error err = Wait(ctx, POLLIN, "read")) return {0, err};
  }
}

Error Conn::WriteAll(const Context& ctx, std::string_view data) {
  size_t done = 0;
  // The body runs before the length is tested, so empty data still reaches send(), which for UDP
  // means an empty datagram.
  do {
    if (fd_ < 0) return Error::New(fmt::format("write {}: use of closed network connection", network_));
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysError("write", errno);
    if (Error err = Wait(ctx, POLLOUT, "write")) return err;
  } while (done < data.size());
  return {};
}

}  // namespace ostrel::netx
