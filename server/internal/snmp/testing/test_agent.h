// Test support: Debian's net-snmp agent on a free loopback UDP port with a
// throwaway configuration, stopped again when the object goes.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::snmp::testing {

class SnmpAgent {
 public:
  SnmpAgent() = default;
  ~SnmpAgent();
  SnmpAgent(const SnmpAgent&) = delete;
  SnmpAgent& operator=(const SnmpAgent&) = delete;

  // Starts snmpd with config as its whole snmpd.conf. Fails the test (never
  // skips it) when snmpd is missing or will not start; wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void Start(const std::string& config);
  int Port() const { return port_; }

 private:
  void Spawn(const char* binary);
  void Stop();
  std::string Log() const;

  ostrel::testing::TempDir dir_{"snmpd"};
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace ostrel::snmp::testing
