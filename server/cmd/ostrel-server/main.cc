#include <string>
#include <vector>

#include "core/pkg/runtime/process.h"
#include "server/cmd/ostrel-server/allocator.h"
#include "server/cmd/ostrel-server/commands.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the signal mask.
  ostrel::PrepareProcessSignals();
  ostrel::servercmd::TuneAllocator();
  return ostrel::servercmd::Main(std::vector<std::string>(argv + 1, argv + argc));
}
