/*
 * Prepares HTTP, then runs the client with the arguments after the program name.
 */
#include <string>
#include <vector>

#include "client/cmd/ostrel/cli.h"
#include "core/pkg/runtime/http_client.h"

int main(int argc, char** argv) {
  ostrel::InitHttpGlobal();  // before any thread starts
  return ostrel::client::Run(std::vector<std::string>(argv + 1, argv + argc));
}
