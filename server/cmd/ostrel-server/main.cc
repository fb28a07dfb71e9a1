#include <cstdio>
#include <string_view>

#include "core/pkg/version/version.h"

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "version" || command == "-v" || command == "-version" || command == "--version") {
    std::printf("%s\n", ostrel::version::Get().String().c_str());
    return 0;
  }
  std::fprintf(stderr, "Error: command %s is not implemented yet\n", command.empty() ? "serve" : argv[1]);
  return 1;
}
