// IP addresses and address prefixes as the outbound policy sees them.
//
// Only the forms the policy must accept are parsed: dotted IPv4 (no leading
// zeros, no short forms such as "127.1") and standard IPv6 text with an
// optional "%zone". Plain values; safe to share once built.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::netx {

class IpAddr {
 public:
  IpAddr() = default;  // invalid: neither IPv4 nor IPv6

  static std::optional<IpAddr> Parse(std::string_view text);
  // From 4 or 16 raw bytes; any other length gives nullopt.
  static std::optional<IpAddr> FromBytes(std::span<const uint8_t> bytes);
  // From a sockaddr_in / sockaddr_in6; other families give nullopt.
  static std::optional<IpAddr> FromSockaddr(const sockaddr* sa, socklen_t len);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  bool Is4In6() const;   // ::ffff:a.b.c.d
  IpAddr Unmap() const;  // ::ffff:a.b.c.d as a.b.c.d, else itself
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }

  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const;
  const std::string& Zone() const { return zone_; }

  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;

  // "10.0.0.1", "2001:db8::1", "fe80::1%eth0"; "invalid IP" when not valid.
  std::string ToString() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  uint8_t family_ = 0;               // 0, 4 or 6
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4
  std::string zone_;
};

// An address and a prefix length, kept as parsed (host bits are not cleared).
class Prefix {
 public:
  // "10.0.0.0/8", "fe80::/10"; zones are refused. Error "invalid CIDR address: <text>".
  static Result<Prefix> Parse(std::string_view text);

  const IpAddr& Addr() const { return addr_; }
  // Compares the leading prefix-length bits. IPv4 prefixes match only IPv4
  // addresses, IPv6 prefixes only IPv6; an address with a zone matches none.
  bool Contains(const IpAddr& ip) const;
  std::string ToString() const;

 private:
  IpAddr addr_;
  int bits_ = 0;
};

// The host of "host:port" or "[v6]:port", else the whole text; "[" and "]"
// trimmed from both ends.
std::string HostPart(std::string_view target);

// Fills a sockaddr for ip and port; returns its length (0 when ip is invalid
// or its zone names no interface).
socklen_t ToSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& out);

}  // namespace ostrel::netx
