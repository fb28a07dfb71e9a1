// A tiny authoritative DNS server on 127.0.0.1 for tests: answers A and AAAA
// questions from a fixed table and NXDOMAIN for every other name. Lets tests
// drive the real resolver (c-ares) into answers they choose.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/netx/ip.h"
#include "server/internal/netx/policy.h"
#include "server/internal/netx/resolver.h"

namespace ostrel::netx::testing {

class DnsStub {
 public:
  // names are matched without regard to letter case and without a final dot.
  explicit DnsStub(std::map<std::string, std::vector<IpAddr>> records);
  ~DnsStub();
  DnsStub(const DnsStub&) = delete;
  DnsStub& operator=(const DnsStub&) = delete;

  // Resolver options that send every query here.
  ResolverOptions Options() const;
  int Queries() const { return queries_; }

 private:
  void Serve();
  std::string Answer(const std::string& query);

  std::map<std::string, std::vector<IpAddr>> records_;
  int fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// The default policy with the allowed CIDRs let through, resolving every name
// through dns. Throws on a CIDR it cannot read (a fault in the test itself).
std::shared_ptr<Policy> PolicyResolvingThrough(const DnsStub& dns, const std::vector<std::string>& allowed);

}  // namespace ostrel::netx::testing
