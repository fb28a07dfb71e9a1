#include "client/ui/frame_pacer.h"

#include <algorithm>
#include <cmath>

namespace ostrel::ui {
namespace {

// ImGui's blink cycle, compared in float as ImGui compares it.
constexpr float kBlinkCycle = 1.2f, kBlinkOn = 0.8f;
constexpr double kBlinkMargin = 0.01;
// A timed wait may end this much early; drawing then is as good as on time.
constexpr double kEarlyWake = 0.001;

}  // namespace

double FramePacer::UntilBlink(float cursor_anim) {
  if (cursor_anim <= 0) return kBlinkOn - cursor_anim + kBlinkMargin;
  const float phase = std::fmod(cursor_anim, kBlinkCycle);
  return static_cast<double>(phase <= kBlinkOn ? kBlinkOn - phase : kBlinkCycle - phase) + kBlinkMargin;
}

double FramePacer::UntilDraw(bool input, bool woken, double now) const {
  if (input) return 0;
  double until = next_frame_at_ - now;
  if (woken) until = std::min(until, last_wake_frame_ ? *last_wake_frame_ + kWakeInterval - now : 0.0);
  return until <= kEarlyWake ? 0 : until;
}

bool FramePacer::WakeDue(double now) const {
  return !last_wake_frame_ || now - *last_wake_frame_ >= kWakeInterval - kEarlyWake;
}

double FramePacer::NextWait(const Frame& f, double now) {
  if (f.input) settle_frames_ = std::max(settle_frames_, kInputSettleFrames);
  double wait = kIdleWait;
  if (f.woken) {
    // In a stream of wakes the next wake frame settles this one, and the
    // last gets a frame of its own as late: settling each at once would
    // double what a stream costs.
    if (last_wake_frame_ && now - *last_wake_frame_ < 2 * kWakeInterval) {
      wait = kWakeInterval;
    } else {
      settle_frames_ = std::max(settle_frames_, kWakeSettleFrames);
    }
    last_wake_frame_ = now;
  }
  if (settle_frames_ > 0) {
    --settle_frames_;
    wait = kFrameWait;
  }
  if (f.animating) wait = kFrameWait;
  if (f.cursor_anim) wait = std::min(wait, UntilBlink(*f.cursor_anim));
  next_frame_at_ = now + wait;
  return wait;
}

}  // namespace ostrel::ui
