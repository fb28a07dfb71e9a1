// Runs the input probe in a throwaway X server (Xvfb, xdotool) and
// checks that every single synthetic click and key reached the widgets
// exactly once, and that a screenshot asked for right after the input shows
// what that input chose, even when the choice shows a frame later.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::ui {
namespace {

using testing::LoadPicture;
using testing::Picture;
using testing::RunInXServer;

constexpr int kRounds = 20;

// The body colour of each choice, as the probe draws it.
struct Rgb {
  int r, g, b;
};
constexpr Rgb kChoiceColors[] = {{220, 40, 40}, {40, 200, 40}, {40, 40, 220}, {220, 200, 40}};

// The choice whose colour fills the body of the shot, or -1.
int ChoiceShown(const std::string& path) {
  const Picture shot = LoadPicture(path);
  int found = -1;
  if (shot.w > 500 && shot.h > 400) {
    const unsigned char* p = shot.px.data() + (static_cast<size_t>(400) * shot.w + 500) * 4;
    for (int k = 0; k < 4; ++k) {
      const Rgb& c = kChoiceColors[k];
      if (std::abs(p[0] - c.r) < 8 && std::abs(p[1] - c.g) < 8 && std::abs(p[2] - c.b) < 8) found = k;
    }
  }
  return found;
}

TEST(WindowInput, EverySingleClickAndKeyArrivesOnceAndShowsInTheNextShot) {
  ostrel::testing::TempDir tmp("input");
  const std::string& dir = tmp.Path();
  const std::string counts = dir + "/counts";

  ASSERT_EQ(RunInXServer({OSTREL_PROBE_SCRIPT, OSTREL_PROBE_BINARY, counts, dir, std::to_string(kRounds)}), 0);

  std::ifstream in(counts);
  std::stringstream text;
  text << in.rdbuf();
  const std::string n = std::to_string(kRounds);
  EXPECT_EQ(text.str(), "clicks=" + n + " chars=" + n + " returns=" + n + "\n");
  for (int i = 1; i <= kRounds; ++i) {
    EXPECT_EQ(ChoiceShown(dir + "/shot-" + std::to_string(i) + ".png"), i % 4) << "round " << i << " in " << dir;
  }
  if (HasFailure()) tmp.Keep();
}

}  // namespace
}  // namespace ostrel::ui
