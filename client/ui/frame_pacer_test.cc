#include "client/ui/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::ui {
namespace {

constexpr double kIdle = FramePacer::kIdleWait;
constexpr double kNext = FramePacer::kFrameWait;

TEST(FramePacer, WaitsAfterEachFrame) {
  using F = FramePacer::Frame;
  struct Case {
    std::string name;
    std::vector<F> frames;
    std::vector<double> waits;
  };
  const std::vector<Case> cases = {
      {"idle draws once a second", {{}, {}}, {kIdle, kIdle}},
      {"input settles over three more frames", {{.input = true}, {}, {}, {}, {}}, {kNext, kNext, kNext, kIdle, kIdle}},
      {"a wake settles over one more", {{.woken = true}, {}, {}}, {kNext, kIdle, kIdle}},
      {"input during the settling starts it again",
       {{.input = true}, {}, {.input = true}, {}, {}, {}},
       {kNext, kNext, kNext, kNext, kNext, kIdle}},
      {"a wake never shortens the settling after input",
       {{.input = true}, {.woken = true}, {}, {}},
       {kNext, kNext, kNext, kIdle}},
      {"an animation keeps its rate", {{.animating = true}, {.animating = true}, {}}, {kNext, kNext, kIdle}},
      // The cursor's clock, taken after each frame: on until 0.8 s, off until 1.2 s.
      {"a blinking cursor wakes at its next change",
       {{.cursor_anim = 0.5f}, {.cursor_anim = 0.81f}, {.cursor_anim = 1.21f}},
       {0.31, 0.40, 0.80}},
      {"a cursor just moved stays on beyond a second: the idle frame comes first", {{.cursor_anim = -0.3f}}, {kIdle}},
      {"an animation beats the cursor", {{.animating = true, .cursor_anim = 0.5f}}, {kNext}},
  };
  for (const auto& c : cases) {
    FramePacer pacer;
    ASSERT_EQ(c.frames.size(), c.waits.size()) << c.name;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_NEAR(pacer.NextWait(c.frames[i]), c.waits[i], 0.011) << c.name << ", frame " << i;
    }
  }
}

TEST(FramePacer, UntilTheCursorBlinks) {
  struct Case {
    float clock;
    double want;
  };
  // The margin puts the frame just past the change.
  for (const Case& c : std::vector<Case>{{-0.3f, 1.11},
                                         {0.0f, 0.81},
                                         {0.79f, 0.02},
                                         {0.9f, 0.31},
                                         {1.19f, 0.02},
                                         {1.2f, 0.81},
                                         {2.5f, 0.71},
                                         {3.3f, 0.31}}) {
    EXPECT_NEAR(FramePacer::UntilBlink(c.clock), c.want, 1e-4) << c.clock;
  }
}

}  // namespace
}  // namespace ostrel::ui
