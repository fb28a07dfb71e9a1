// A tiny authoritative DNS server on 127.0.0.1 for tests: answers A and AAAA
// questions from a fixed table and NXDOMAIN for every other name. Lets tests
// drive the real resolver (c-ares) into answers they choose.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/netx/ip.h"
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

}  // namespace ostrel::netx::testing
