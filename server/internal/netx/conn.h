// A connected, non-blocking socket owned by one probe.
//
// Reads and writes wait with poll() on the socket and the context's wake-up
// descriptor, so they end at the context's deadline or on cancellation. Not
// thread-safe: one task uses a Conn at a time.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/netx/bounded_reader.h"
#include "server/internal/netx/ip.h"

namespace ostrel::netx {

class Conn {
 public:
  Conn() = default;
  // Takes ownership of fd. network is "tcp" or "udp" (for error texts).
  Conn(int fd, std::string network, IpAddr remote, uint16_t port);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { Close(); }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Network() const { return network_; }
  // "10.0.0.5:443" or "[2001:db8::1]:443".
  std::string RemoteAddr() const;

  void Close();
  // Gives up ownership of the descriptor (for libraries that take it over).
  int Release();

  // Waits until the socket has one of events (POLLIN, POLLOUT). Errors:
  // "<op> <network> <addr>: i/o timeout" wrapping ErrDeadlineExceeded, or
  // "...: operation was canceled" wrapping ErrCanceled.
  Error Wait(const Context& ctx, short events, std::string_view op) const;

  // Reads what is available (waiting for at least one byte or datagram).
  // 0 bytes with ErrEOF once the peer has closed a stream.
  ReadResult Read(const Context& ctx, std::span<char> buf);
  // Writes all of data (one datagram for UDP).
  Error WriteAll(const Context& ctx, std::string_view data);

 private:
  Error SysError(std::string_view op, int err) const;

  int fd_ = -1;
  std::string network_;
  IpAddr remote_;
  uint16_t port_ = 0;
};

// Lower-cased strerror text ("connection refused").
std::string ErrnoText(int err);

}  // namespace ostrel::netx
