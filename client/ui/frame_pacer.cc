#include "client/ui/frame_pacer.h"

#include <algorithm>
#include <cmath>

namespace ostrel::ui {
namespace {

// ImGui's blink cycle, compared in float as ImGui compares it.
constexpr float kBlinkCycle = 1.2f, kBlinkOn = 0.8f;
constexpr double kBlinkMargin = 0.01;

}  // namespace

double FramePacer::UntilBlink(float cursor_anim) {
  if (cursor_anim <= 0) return kBlinkOn - cursor_anim + kBlinkMargin;
  const float phase = std::fmod(cursor_anim, kBlinkCycle);
  return static_cast<double>(phase <= kBlinkOn ? kBlinkOn - phase : kBlinkCycle - phase) + kBlinkMargin;
}

double FramePacer::NextWait(const Frame& f) {
  if (f.input) settle_frames_ = std::max(settle_frames_, kInputSettleFrames);
  if (f.woken) settle_frames_ = std::max(settle_frames_, kWakeSettleFrames);
  double wait = kIdleWait;
  if (settle_frames_ > 0) {
    --settle_frames_;
    wait = kFrameWait;
  }
  if (f.animating) wait = kFrameWait;
  if (f.cursor_anim) wait = std::min(wait, UntilBlink(*f.cursor_anim));
  return wait;
}

}  // namespace ostrel::ui
