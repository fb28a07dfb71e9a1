#include <cstdio>
#include <string_view>

#include "core/pkg/version/version.h"

int main(int argc, char** argv) {
  const std::string_view flag = argc > 1 ? argv[1] : "";
  if (flag == "-version" || flag == "--version") {
    std::printf("%s\n", ostrel::version::Get().String().c_str());
    return 0;
  }
  std::fprintf(stderr, "Error: not implemented yet\n");
  return 1;
}
