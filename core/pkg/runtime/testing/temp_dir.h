// A private temporary directory for one test, removed with everything in it
// unless the test asks to keep it.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::testing {

// Made under the system's temporary directory as "ostrel-<label>-XXXXXX";
// aborts when it cannot be made, since no test can go on without it. Not
// thread-safe; must outlive every file handed out.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path()/name (nothing is created).
  std::string File(std::string_view name) const;
  // Writes content to Path()/name, making its folders, and returns the full
  // path.
  std::string Write(std::string_view name, std::string_view content) const;
  // Leaves the directory in place, e.g. for a failed test's screenshots.
  void Keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace ostrel::testing
