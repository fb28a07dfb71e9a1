/*
 * Answers DNS queries over a loopback UDP socket on a thread of its own. The constructor binds the
 * socket and starts the thread; Serve passes datagrams to Answer and sends replies back to their
 * senders, until the destructor signals an eventfd and joins. PolicyResolvingThrough points a
 * policy's resolver at that port.
 */
#include "server/internal/netx/testing/dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/pkg/runtime/text.h"

namespace ostrel::netx::testing {

DnsStub::DnsStub(std::map<std::string, std::vector<IpAddr>> records) {
  for (auto& [name, addrs] : records) records_[ToLower(name)] = std::move(addrs);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so stubs can run side by side; getsockname reads it
  // back below.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("dns stub: bind failed");
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last: Serve reads the table and both descriptors without a lock, and nothing changes
  // them while it runs.
  thread_ = std::thread([this] { Serve(); });
}

DnsStub::~DnsStub() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // Joined before the closes, so Serve never polls a closed descriptor.
  thread_.join();
  ::close(stop_fd_);
  ::close(fd_);
}

ResolverOptions DnsStub::Options() const { return {"127.0.0.1:" + std::to_string(port_)}; }

void DnsStub::Serve() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char buf[512];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A DNS header takes 12 bytes, and Answer overwrites bytes 2 to 11 unchecked; a failed receive
    // (-1) stops here too.
    if (n < 12) continue;
    ++queries_;
    const std::string reply = Answer(std::string(buf, static_cast<size_t>(n)));
    if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

std::string DnsStub::Answer(const std::string& q) {
  // Question: labels from offset 12, then type and class.
  size_t i = 12;
  std::string name;
  // Each label is a length byte and its text, up to a zero byte: 1 a 2 b c 0 gives "a.bc".
  while (i < q.size() && q[i] != 0) {
    const size_t len = static_cast<unsigned char>(q[i]);
    if (i + 1 + len > q.size()) return {};
    if (!name.empty()) name += '.';
    name += q.substr(i + 1, len);
    i += 1 + len;
  }
  if (i + 5 > q.size()) return {};
  const size_t question_end = i + 5;
  const int qtype = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);

  std::vector<IpAddr> answers;
  auto it = records_.find(ToLower(name));
  // A known name without addresses of the asked type gets an empty answer, not NXDOMAIN.
  if (it != records_.end())
    for (const IpAddr& ip : it->second)
      if ((qtype == 1 && ip.Is4()) || (qtype == 28 && ip.Is6())) answers.push_back(ip);

  // Keeps the query's ID and question; whatever followed is cut off, so its counts are zeroed
  // below.
  std::string r = q.substr(0, question_end);
  r[2] = static_cast<char>(0x84 | (q[2] & 0x01));                // QR, AA, RD copied
  r[3] = static_cast<char>(it == records_.end() ? 0x83 : 0x80);  // RA; NXDOMAIN for unknown names
  r[4] = 0, r[5] = 1;                                            // one question
  r[6] = static_cast<char>(answers.size() >> 8), r[7] = static_cast<char>(answers.size() & 0xff);
  r[8] = r[9] = r[10] = r[11] = 0;
  for (const IpAddr& ip : answers) {
    const auto bytes = ip.Bytes();
    // 0xc00c points back to the name at offset 12; then come type, class 1, a TTL of 60 s and a
    // length of 4 or 16.
    const char rr[] = {'\xc0', '\x0c', 0, static_cast<char>(qtype),       0, 1, 0, 0,
                       0,      60,     0, static_cast<char>(bytes.size())};
    r.append(rr, sizeof rr);
    r.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return r;
}

std::shared_ptr<Policy> PolicyResolvingThrough(const DnsStub& dns, const std::vector<std::string>& allowed) {
  auto policy = NewPolicyFromConfig({}, allowed);
  if (!policy.ok()) throw std::runtime_error("test policy: " + policy.error().Text());
  (*policy)->SetResolverOptions(dns.Options());
  return *policy;
}

}  // namespace ostrel::netx::testing
