// When the window's frame loop draws. Plain C++ without the toolkit; owned
// and called by the loop alone (not thread-safe).
//
// A frame costs tens of milliseconds under software rendering, so an idle
// window must not draw on a timer: it draws when something may have changed
// what it shows, and otherwise once a second, which keeps figures over
// sliding windows ("1m: ...") current.
//
// - Input (a key, the pointer, a resize, focus, an exposed window) draws at
//   once and then kInputSettleFrames more frames: ImGui shows many answers
//   to input a frame or two late (hover, a chosen tab, a key held for one
//   frame, an intent run after its frame).
// - A Wake() from another thread (a task's result, a live event, a dialog)
//   draws at once and kWakeSettleFrames more, but no sooner than
//   kWakeInterval after the last frame that answered a wake: a stream of
//   live events (fifty a second from a thousand monitors) then draws five
//   times a second, each frame settling the one before and the last
//   settled kWakeInterval later, while a lone wake still draws at once.
//   Input is never held back, and the frames it draws show whatever woke
//   meanwhile.
// - An animation that asks for its next frame gets it at kFrameWait.
// - A blinking text cursor gets a frame when it next turns on or off.
#pragma once

#include <optional>

namespace ostrel::ui {

class FramePacer {
 public:
  static constexpr double kIdleWait = 1.0;
  static constexpr double kFrameWait = 1.0 / 60;
  static constexpr int kInputSettleFrames = 3;
  static constexpr int kWakeSettleFrames = 1;
  static constexpr double kWakeInterval = 0.2;

  // What happened since the frame before the one just drawn.
  struct Frame {
    bool input = false;      // the window received input or a window event
    bool woken = false;      // the frame answered a Wake()
    bool animating = false;  // something asked for the next frame
    // The blink clock of the text cursor shown, when one is.
    std::optional<float> cursor_anim;
  };

  // The loop woke at now (seconds on any steady clock) for input, a Wake()
  // not yet answered, or its wait running out: how long to wait before
  // drawing; 0 to draw now.
  double UntilDraw(bool input, bool woken, double now) const;
  // Whether a frame drawn at now answers a pending Wake(). One that does
  // not (drawn early for input or settling) still shows what changed; the
  // wake stays pending and is answered kWakeInterval after the last.
  bool WakeDue(double now) const;

  // After a frame is drawn, at now when it ended: how long the loop may
  // wait for events before it draws the next one.
  double NextWait(const Frame& f, double now);

  // Seconds from a blink clock until the cursor turns on or off (ImGui
  // shows it while the clock is at most 0 or its phase in a 1.2 s cycle is
  // at most 0.8 s), a little later so that the change has happened.
  static double UntilBlink(float cursor_anim);

 private:
  int settle_frames_ = 0;
  double next_frame_at_ = 0;  // when the frame due without a wake or input is
  std::optional<double> last_wake_frame_;
};

}  // namespace ostrel::ui
