// The monitor form drawn by the real window under a throwaway X server; the
// screenshot is checked for its size and that the dialog drew something,
// never pixel by pixel. Needs xvfb-run. OSTREL_SHOT_DIR keeps the pictures.
#include <gtest/gtest.h>
#include <unistd.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ostrel::views {
namespace {

int RunShot(const std::string& template_index, const std::string& extra, const std::string& path) {
  std::vector<std::string> env = {"OSTREL_TEST_SCREENSHOT=" + path,
                                  // Mesa's driver keeps allocations that leak checking cannot attribute.
                                  "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (!v.starts_with("ASAN_OPTIONS=") && !v.starts_with("OSTREL_TEST_SCREENSHOT=")) env.push_back(v);
  }
  std::vector<std::string> args = {"xvfb-run",     "-a", "-n", std::to_string(200 + ::getpid() % 5000), "-s", "-screen 0 1280x800x24", OSTREL_FORM_SHOT_BINARY,
                                   template_index, extra};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MonitorFormShot, FormDrawsInARealWindow) {
  char tmpl[] = "/tmp/ostrel-form-shot-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // An HTTP monitor, a device in each of its modes, and an empty form after
  // a failed save (the error line).
  for (const auto& [t, extra] :
       std::vector<std::pair<std::string, std::string>>{{"1", ""}, {"7", ""}, {"10", ""}, {"0", "save"}}) {
    SCOPED_TRACE(t);
    const std::string path = dir + "/form-" + t + ".png";
    ASSERT_EQ(RunShot(t, extra, path), 0);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr) << path;
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 700);
    // The dialog sits in the middle: its texts and inputs give many shades.
    std::set<int> shades;
    for (int y = 100; y < 600; y += 3) {
      for (int x = 250; x < 770; x += 3) {
        const size_t i = (static_cast<size_t>(y) * w + x) * 4;
        shades.insert((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]);
      }
    }
    stbi_image_free(px);
    EXPECT_GT(shades.size(), 20u);
    if (const char* keep = std::getenv("OSTREL_SHOT_DIR"); keep != nullptr && keep[0] != '\0')
      std::filesystem::copy_file(path, std::string(keep) + "/monitor-form-" + t + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::views
