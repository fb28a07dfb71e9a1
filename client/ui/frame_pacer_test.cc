/*
 * Runs FramePacer against scripted times instead of a real clock, so nothing sleeps and each
 * expected wait can be worked out by hand. The first test feeds ended frames to NextWait alone.
 * The second mixes them with loop wakes put to UntilDraw and WakeDue, where an answer depends on
 * the frames that came earlier in the same case. The third checks the blink arithmetic of
 * UntilBlink, which needs no pacer. In the first two tests every case starts with a new pacer, so
 * no state passes from one case to the next.
 */
#include "client/ui/frame_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::ui {
namespace {

// The tables use the class's own waits, so they follow a change of value. Some expected numbers
// are differences, though: 0.6 at time 0.4 holds only while the idle wait is one second.
constexpr double kIdle = FramePacer::kIdleWait;
constexpr double kNext = FramePacer::kFrameWait;

TEST(FramePacer, WaitsAfterEachFrame) {
  using F = FramePacer::Frame;
  struct Case {
    std::string name;
    std::vector<F> frames;
    std::vector<double> waits;
  };
  // Each wait is the one asked for after the frame at the same index. With input in frame 0, the
  // waits after frames 0, 1 and 2 are short, which brings on frames 1, 2 and 3; the wait after
  // frame 3 is idle again.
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
    // The loop below indexes waits by frame, so a row with lists of unequal length must end the
    // test before it reads past the shorter one.
    ASSERT_EQ(c.frames.size(), c.waits.size()) << c.name;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      // Frame i ends at second i, which puts the frames of a case a whole second apart.
      EXPECT_NEAR(pacer.NextWait(c.frames[i], static_cast<double>(i)), c.waits[i], 0.011) << c.name << ", frame " << i;
    }
  }
}

// The loop's side: when it wakes, whether it draws at once or waits, and
// which frames answer a wake. Each step happens at a time in seconds: the
// loop waking (for input, a pending wake, or neither) or a frame ending.
TEST(FramePacer, WakesDrawAtMostFiveTimesASecondAndInputAtOnce) {
  // A step is one of two kinds: f is read only for a frame, while input, woken and due are read
  // only for a loop wake.
  struct Step {
    double at;
    bool frame;  // a frame ended at `at`, drawn as `f`; else the loop woke
    FramePacer::Frame f;
    bool input = false, woken = false;  // why the loop woke
    double want;                        // the wait NextWait or UntilDraw gives
    bool due = false;                   // when the loop woke for a wake: WakeDue
  };
  auto frame = [](double at, FramePacer::Frame f, double want) { return Step{at, true, f, false, false, want}; };
  auto woke = [](double at, bool input, bool woken, double want, bool due = false) {
    return Step{at, false, {}, input, woken, want, due};
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The wake interval of 0.2 s counts from the end of the last frame that answered a wake. After
  // such a frame at 0.22 the next is due at 0.42, so a wake at 0.3 waits 0.12. A frame without a
  // wake, like the one at 0.03, does not move that point: a wake at 0.05 still waits 0.15, until
  // 0.2.
  const std::vector<Case> cases = {
      {"a lone wake draws at once",
       {frame(0.0, {}, kIdle), woke(0.5, false, true, 0, true), frame(0.52, {.woken = true}, kNext)}},
      {"wakes in a stream are answered five times a second, without settling each",
       {frame(0.0, {.woken = true}, kNext), frame(0.03, {}, kIdle), woke(0.05, false, true, 0.15),
        woke(0.2, false, true, 0, true), frame(0.22, {.woken = true}, FramePacer::kWakeInterval),
        woke(0.3, false, true, 0.12), woke(0.42, false, true, 0, true), frame(0.44, {.woken = true}, 0.2)}},
      {"the last wake of a stream settles an interval later",
       {frame(0.0, {.woken = true}, kNext), frame(0.03, {}, kIdle), woke(0.2, false, true, 0, true),
        frame(0.22, {.woken = true}, 0.2), woke(0.3, false, false, 0.12), frame(0.42, {}, kIdle)}},
      {"a wake long after the stream settles at once again",
       {frame(0.0, {.woken = true}, kNext), frame(0.03, {}, kIdle), woke(2.0, false, true, 0, true),
        frame(2.02, {.woken = true}, kNext)}},
      {"input is never held back, nor its settling, and neither answers a wake",
       {frame(0.0, {.woken = true}, kNext), frame(0.03, {}, kIdle), woke(0.05, true, true, 0, false),
        frame(0.07, {.input = true}, kNext), woke(0.1, false, true, 0, false)}},
      {"a wake that waited is answered by the first frame after the interval",
       {frame(0.0, {.woken = true}, kNext), woke(0.25, true, true, 0, true)}},
      {"without a wake the loop waits for the frame due",
       {frame(0.0, {}, kIdle), woke(0.4, false, false, 0.6), woke(0.9995, false, false, 0)}},
      {"a settling frame due before the interval comes first",
       {frame(0.0, {.woken = true}, kNext), woke(0.005, false, true, kNext - 0.005)}},
  };
  for (const auto& c : cases) {
    FramePacer pacer;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.frame) {
        EXPECT_NEAR(pacer.NextWait(s.f, s.at), s.want, 1e-9) << c.name << ", step " << i;
        continue;
      }
      // The tolerance is tight on purpose: at 0.9995 the idle frame is 0.0005 s away, and the
      // answer must be 0, not that remainder.
      EXPECT_NEAR(pacer.UntilDraw(s.input, s.woken, s.at), s.want, 1e-9) << c.name << ", step " << i;
      // WakeDue tells whether the coming frame answers the wake, which is not the same as drawing
      // at once: input at 0.05 draws with a wait of 0 while the wake stays unanswered.
      if (s.woken) {
        EXPECT_EQ(pacer.WakeDue(s.at), s.due) << c.name << ", step " << i;
      }
    }
  }
}

// The cursor's cycle lasts 1.2 s, with 0.8 s on and 0.4 s off, and 0.01 s is added as the margin.
// A clock of 2.5 is 0.1 into its third cycle, so 0.7 + 0.01 = 0.71 remains; a negative clock adds
// to the first on phase, as -0.3 gives 0.8 + 0.3 + 0.01 = 1.11.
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
