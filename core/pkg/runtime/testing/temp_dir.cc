/*
 * Creates a uniquely named directory, writes test files below it and deletes the tree on
 * destruction.
 */
#include "core/pkg/runtime/testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ostrel::testing {

TempDir::TempDir(std::string_view label) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("ostrel-" + std::string(label) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = std::move(tmpl);
}

TempDir::~TempDir() {
  if (keep_) return;
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::Write(std::string_view name, std::string_view content) const {
  std::string path = File(name);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of this statement, before the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

}  // namespace ostrel::testing
