/*
 * Converts addresses between text, raw bytes and socket structures, sorts them into classes such
 * as loopback or link-local, and matches them against CIDR prefixes. An IpAddr keeps its bytes in
 * network order from the front of one array, and its family decides how many of them count.
 * IPv4-mapped IPv6 addresses stay IPv6 until Unmap is called, and the class tests and
 * Prefix::Contains do not unwrap them, so a caller that wants the IPv4 answer has to unmap first.
 */
#include "server/internal/netx/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "core/pkg/runtime/text.h"

namespace ostrel::netx {

namespace {

// The first 12 of the 16 bytes of a mapped address; the IPv4 address fills the last four.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// inet_pton wants a NUL-terminated string and must never see a zone.
bool PtonInto(int af, std::string_view text, void* out) {
  // Longer text cannot be an address. The buffer has one byte more than the longest text let
  // through, so the terminator fits.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return ::inet_pton(af, buf, out) == 1;
}

}  // namespace

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  IpAddr ip;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton(AF_INET) takes only four decimal parts and no leading zeros
    // in glibc, unlike inet_aton, which would read "0x7f.1" as loopback.
    if (!PtonInto(AF_INET, text, ip.bytes_.data())) return std::nullopt;
    ip.family_ = 4;
    return ip;
  }
  std::string_view addr = text;
  // "fe80::1%lo" splits into "fe80::1" and zone "lo", while "fe80::1%" is refused. Whether the
  // interface exists is not checked until ToSockaddr.
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    ip.zone_ = std::string(text.substr(pct + 1));
    if (ip.zone_.empty()) return std::nullopt;
  }
  if (!PtonInto(AF_INET6, addr, ip.bytes_.data())) return std::nullopt;
  ip.family_ = 6;
  return ip;
}

// The length alone picks the family, and any length but 4 or 16 yields nothing. A mapped address
// in 16 bytes stays IPv6.
std::optional<IpAddr> IpAddr::FromBytes(std::span<const uint8_t> bytes) {
  IpAddr ip;
  if (bytes.size() == 4) {
    ip.family_ = 4;
  } else if (bytes.size() == 16) {
    ip.family_ = 6;
  } else {
    return std::nullopt;
  }
  std::memcpy(ip.bytes_.data(), bytes.data(), bytes.size());
  return ip;
}

// The length is compared with the full structure for the family before any field is read, so a
// truncated address gives nullopt.
std::optional<IpAddr> IpAddr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return FromBytes({reinterpret_cast<const uint8_t*>(&in->sin_addr), 4});
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto ip = FromBytes({reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16});
    if (ip && in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // Falls back to the number when the index has no name. ToSockaddr accepts either form, so
      // the scope survives a round trip.
      ip->zone_ = ::if_indextoname(in6->sin6_scope_id, name) ? name : std::to_string(in6->sin6_scope_id);
    }
    return ip;
  }
  return std::nullopt;
}

bool IpAddr::Is4In6() const { return Is6() && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0; }

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  IpAddr v4;
  v4.family_ = 4;
  std::memcpy(v4.bytes_.data(), bytes_.data() + 12, 4);
  return v4;
}

// A view into this object, so it must not outlive the address it came from.
std::span<const uint8_t> IpAddr::Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }

bool IpAddr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

bool IpAddr::IsUnspecified() const {
  // An invalid address has no bytes to find non-zero, so without this check it could pass as
  // unspecified.
  if (!Valid()) return false;
  for (uint8_t b : Bytes())
    if (b != 0) return false;
  return true;
}

bool IpAddr::IsMulticast() const {
  // The top four bits must be 1110, which covers first bytes 224 to 239.
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool IpAddr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // The IPv6 range is fe80::/10, so just the top two bits of the second byte are compared: 0x80 to
  // 0xbf match.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddr::IsLinkLocalMulticast() const {
  if (Is4()) return bytes_[0] == 224 && bytes_[1] == 0 && bytes_[2] == 0;
  return Is6() && bytes_[0] == 0xff && (bytes_[1] & 0x0f) == 0x02;
}

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    ::inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return buf;
  }
  if (!Is6()) return "invalid IP";
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string s = buf;
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto bad = [&] { return Error::New(fmt::format("invalid CIDR address: {}", text)); };
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = IpAddr::Parse(text.substr(0, slash));
  // A zone is refused because Contains matches no zoned address.
  if (!ip || !ip->Zone().empty()) return bad();
  const std::string_view digits = text.substr(slash + 1);
  // Three digits are enough for 128, and the limit also keeps the sum below from overflowing.
  if (digits.empty() || digits.size() > 3) return bad();
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  // "08" would be read as 8 by a lax parser; one canonical spelling only.
  if (digits.size() > 1 && digits[0] == '0') return bad();
  if (bits > ip->BitLen()) return bad();
  Prefix p;
  p.addr_ = *ip;
  p.bits_ = bits;
  return p;
}

// Families must agree, and a zoned address never matches. For a /20, left runs 20, 12, 4, giving
// the masks ff, ff, f0. A length of 0 skips the loop and matches every zoneless address of the
// family.
bool Prefix::Contains(const IpAddr& ip) const {
  if (!ip.Valid() || ip.Is4() != addr_.Is4() || !ip.Zone().empty()) return false;
  const auto a = addr_.Bytes();
  const auto b = ip.Bytes();
  int left = bits_;
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string Prefix::ToString() const { return fmt::format("{}/{}", addr_.ToString(), bits_); }

// "[::1]:80" gives "::1". Text that does not split into host and port is taken whole, so a bare
// "[::1]" loses just its brackets.
std::string HostPart(std::string_view target) {
  auto split = SplitHostPort(target);
  std::string_view host = target;
  if (split.ok()) host = split->first;
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return std::string(host);
}

// Returns the length to pass on with the structure, or 0 when the address is invalid or its zone
// cannot be resolved. Callers must check for 0, since out may be partly filled by then.
socklen_t ToSockaddr(const IpAddr& ip, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (ip.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  if (!ip.Is6()) return 0;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, ip.Bytes().data(), 16);
  if (!ip.Zone().empty()) {
    // Interface names come first, then a plain index: "3" means index 3 unless an interface has
    // that name. A zone that is neither fails the call, because dropping it would lose which link
    // was meant.
    unsigned idx = ::if_nametoindex(ip.Zone().c_str());
    if (idx == 0) {
      auto n = ParseInt64(ip.Zone());
      if (!n.ok() || *n <= 0 || *n > 0xffffffffLL) return 0;
      idx = static_cast<unsigned>(*n);
    }
    in6->sin6_scope_id = idx;
  }
  return sizeof(sockaddr_in6);
}

}  // namespace ostrel::netx
