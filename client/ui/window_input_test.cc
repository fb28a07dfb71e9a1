// Runs the input probe in a throwaway X server (xvfb-run, xdotool) and
// checks that every single synthetic click and key reached the widgets
// exactly once, and that a screenshot asked for right after the input shows
// what that input chose, even when the choice shows a frame later.
#include <gtest/gtest.h>
#include <unistd.h>
#include <spawn.h>
#include <stb_image.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::ui {
namespace {

constexpr int kRounds = 20;

// The body colour of each choice, as the probe draws it.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kChoiceColors[] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {220, 200, 40}};

// The choice whose colour fills the body of the shot, or -1.
int ChoiceShown(const std::string& path) {
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 3);
  if (px == nullptr) return -1;
  int found = -1;
  if (w > 500 && h > 400) {
    const unsigned char* p = px + (static_cast<size_t>(400) * w + 500) * 3;
    for (int k = 0; k < 4; ++k) {
      const Rgb& c = kChoiceColors[k];
      if (std::abs(p[0] - c.r) < 8 && std::abs(p[1] - c.g) < 8 && std::abs(p[2] - c.b) < 8) found = k;
    }
  }
  stbi_image_free(px);
  return found;
}

TEST(WindowInput, EverySingleClickAndKeyArrivesOnceAndShowsInTheNextShot) {
  char tmpl[] = "/tmp/ostrel-input-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string counts = dir + "/counts";

  // Mesa's driver keeps allocations that leak checking cannot attribute.
  std::vector<std::string> env = {"ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("ASAN_OPTIONS=", 0) != 0) env.push_back(v);
  }
  std::vector<std::string> args = {"xvfb-run",          "-a", "-n", std::to_string(200 + ::getpid() % 5000),   "-s", "-screen 0 1280x800x24", OSTREL_PROBE_SCRIPT,
                                   OSTREL_PROBE_BINARY, counts, dir,  std::to_string(kRounds)};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "xvfb-run", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(counts);
  std::stringstream text;
  text << in.rdbuf();
  const std::string n = std::to_string(kRounds);
  EXPECT_EQ(text.str(), "clicks=" + n + " chars=" + n + " returns=" + n + "\n");
  for (int i = 1; i <= kRounds; ++i) {
    EXPECT_EQ(ChoiceShown(dir + "/shot-" + std::to_string(i) + ".png"), i % 4) << "round " << i << " in " << dir;
  }
  if (!HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::ui
