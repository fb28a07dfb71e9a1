// The client's settings and window geometry, and where the window goes at
// start-up.
//
// Every function takes the preference store by pointer and accepts nullptr
// ("no store"): loading then yields the defaults and saving does nothing.
// Nothing here keeps state or takes a lock; the store serialises itself.
// No password or token is ever stored.
#pragma once

#include <string>
#include <utility>

#include "client/internal/prefs/store.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::prefs {

// The display rectangle the window is placed against, in window units.
struct DisplayBounds {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  float width = 0, height = 0;
};

// The display the window shell always places against.
inline constexpr DisplayBounds kFixedDisplayBounds{0, 0, 1920, 1080, 1920, 1080};

struct WindowGeometry {
  float width = 0, height = 0;
  float x = 0, y = 0;
  bool has_position = false;
  float screen_width = 0, screen_height = 0;  // 0: unknown
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

struct ClientSettings {
  bool theme_dark = true;
  bool compact_density = false;
  std::string time_zone;
  std::string server_url;
  std::string username;
  WindowGeometry window;
  friend bool operator==(const ClientSettings&, const ClientSettings&) = default;
};

inline constexpr char kKeyTheme[] = "ostrel.settings.theme";
inline constexpr char kKeyDensity[] = "ostrel.settings.density";
inline constexpr char kKeyTimeZone[] = "ostrel.settings.timezone";
inline constexpr char kKeyServerUrl[] = "ostrel.settings.server_url";
inline constexpr char kKeyUsername[] = "ostrel.settings.username";
inline constexpr char kKeyWidth[] = "ostrel.window.width";
inline constexpr char kKeyHeight[] = "ostrel.window.height";
inline constexpr char kKeyX[] = "ostrel.window.x";
inline constexpr char kKeyY[] = "ostrel.window.y";
inline constexpr char kKeyHasPos[] = "ostrel.window.has_pos";
inline constexpr char kKeyScreenWidth[] = "ostrel.window.screen_width";
inline constexpr char kKeyScreenHeight[] = "ostrel.window.screen_height";

inline constexpr char kDefaultTimeZone[] = "Local Browser/System";
inline constexpr float kDefaultWidth = 1024, kDefaultHeight = 700;
inline constexpr float kMinWidth = 640, kMinHeight = 480;

ClientSettings DefaultSettings();

ClientSettings LoadSettings(const Store* store);
// Writes the five settings keys, then the geometry, in one store update.
Error SaveSettings(Store* store, const ClientSettings& settings);

WindowGeometry LoadGeometry(const Store* store);
// The screen size is written only when known (> 0), so a stored one is never
// replaced by an unknown one.
Error SaveGeometry(Store* store, const WindowGeometry& geometry);

bool IsWindowOnScreen(const WindowGeometry& g, const DisplayBounds& b);
std::pair<float, float> CalculateCenteredPosition(float width, float height, const DisplayBounds& b);

// What the placement code needs of a window.
class Window {
 public:
  virtual ~Window() = default;
  virtual void SetResizable(bool on) = 0;
  virtual void Resize(float width, float height) = 0;
  // The toolkit's own centring on the window's screen.
  virtual void CenterOnScreen() = 0;
  // The size of the drawable area, in window units.
  virtual std::pair<float, float> CanvasSize() const = 0;
};

// Sizes the window at start-up from the stored geometry; an off-screen or
// missing position centres the window and stores the centred geometry. The
// stored position itself is never applied.
WindowGeometry RestoreWindowGeometry(Window* window, Store* store, const DisplayBounds& b);

// Stores the window's size on close, at (x, y) when has_position is set, else
// centred. Without a window or a store returns all zeros and stores nothing.
WindowGeometry CaptureAndSaveWindowGeometry(Window* window, Store* store, const DisplayBounds& b, float x, float y,
                                            bool has_position);

}  // namespace ostrel::prefs
