// The monitor form drawn by the real window under a throwaway X server; the
// screenshot is checked for its size and that the dialog drew something,
// never pixel by pixel. Needs Xvfb. OSTREL_SHOT_DIR keeps the pictures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/ui/testing/picture.h"
#include "client/ui/testing/x_server.h"
#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::views {
namespace {

int RunShot(const std::string& template_index, const std::string& extra, const std::string& path) {
  return ui::testing::RunInXServer({OSTREL_FORM_SHOT_BINARY, template_index, extra},
                                   {{"OSTREL_TEST_SCREENSHOT", path}});
}

TEST(MonitorFormShot, FormDrawsInARealWindow) {
  ostrel::testing::TempDir tmp("form-shot");
  const std::string& dir = tmp.Path();
  // An HTTP monitor, a device in each of its modes, and an empty form after
  // a failed save (the error line).
  for (const auto& [t, extra] :
       std::vector<std::pair<std::string, std::string>>{{"1", ""}, {"7", ""}, {"10", ""}, {"0", "save"}}) {
    SCOPED_TRACE(t);
    const std::string path = dir + "/form-" + t + ".png";
    ASSERT_EQ(RunShot(t, extra, path), 0);
    const ui::testing::Picture shot = ui::testing::LoadPicture(path);
    ASSERT_FALSE(shot.px.empty()) << path;
    EXPECT_EQ(shot.w, 1024);
    EXPECT_EQ(shot.h, 700);
    // The dialog sits in the middle: its texts and inputs give many shades.
    std::set<int> shades;
    for (int y = 100; y < 600 && y < shot.h; y += 3) {
      for (int x = 250; x < 770 && x < shot.w; x += 3) {
        const size_t i = (static_cast<size_t>(y) * shot.w + x) * 4;
        shades.insert((shot.px[i] << 16) | (shot.px[i + 1] << 8) | shot.px[i + 2]);
      }
    }
    EXPECT_GT(shades.size(), 20u);
    ui::testing::KeepForALook(path, "monitor-form-" + t + ".png");
  }
}

}  // namespace
}  // namespace ostrel::views
