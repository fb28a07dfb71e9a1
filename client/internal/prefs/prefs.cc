/*
 * Loads and saves the client's settings and window geometry, and uses the geometry to size and
 * place the window. Full settings and geometry alone share one reader, LoadGeometry, and one
 * writer, WriteGeometry, so the size fallback applies on the way in and on the way out. At
 * start-up RestoreWindowGeometry loads, resizes, tests the position and centres if the test fails;
 * on close CaptureAndSaveWindowGeometry stores what the next start will load.
 */
#include "client/internal/prefs/prefs.h"

#include <tuple>

#include "core/pkg/sdk/client.h"

namespace ostrel::prefs {
namespace {

// The minimum size is a fallback, not a clamp: each side on its own.
float FixWidth(float w) { return w < kMinWidth ? kDefaultWidth : w; }
float FixHeight(float h) { return h < kMinHeight ? kDefaultHeight : h; }

WindowGeometry DefaultGeometry() { return {kDefaultWidth, kDefaultHeight, 0, 0, false, 0, 0}; }

void WriteGeometry(Store::Editor& e, const WindowGeometry& in) {
  e.SetFloat(kKeyWidth, FixWidth(in.width));
  e.SetFloat(kKeyHeight, FixHeight(in.height));
  e.SetFloat(kKeyX, in.x);
  e.SetFloat(kKeyY, in.y);
  e.SetBool(kKeyHasPos, in.has_position);
  if (in.screen_width > 0) e.SetFloat(kKeyScreenWidth, in.screen_width);
  if (in.screen_height > 0) e.SetFloat(kKeyScreenHeight, in.screen_height);
}

}  // namespace

ClientSettings DefaultSettings() {
  return {true, false, kDefaultTimeZone, sdk::kDefaultBaseUrl, "", DefaultGeometry()};
}

ClientSettings LoadSettings(const Store* store) {
  if (store == nullptr) return DefaultSettings();
  ClientSettings s;
  // These fallbacks must match DefaultSettings, or an empty store and a null store would give
  // different settings.
  s.theme_dark = store->GetBool(kKeyTheme, true);
  s.compact_density = store->GetBool(kKeyDensity, false);
  s.time_zone = store->GetString(kKeyTimeZone, kDefaultTimeZone);
  s.server_url = store->GetString(kKeyServerUrl, sdk::kDefaultBaseUrl);
  s.username = store->GetString(kKeyUsername, "");
  s.window = LoadGeometry(store);
  return s;
}

Error SaveSettings(Store* store, const ClientSettings& s) {
  // A default Error means success, so callers can't tell a missing store from a completed save.
  if (store == nullptr) return {};
  return store->Update([&](Store::Editor& e) {
    e.SetBool(kKeyTheme, s.theme_dark);
    e.SetBool(kKeyDensity, s.compact_density);
    e.SetString(kKeyTimeZone, s.time_zone);
    e.SetString(kKeyServerUrl, s.server_url);
    e.SetString(kKeyUsername, s.username);
    WriteGeometry(e, s.window);
  });
}

WindowGeometry LoadGeometry(const Store* store) {
  if (store == nullptr) return DefaultGeometry();
  WindowGeometry g;
  g.width = FixWidth(static_cast<float>(store->GetFloat(kKeyWidth, kDefaultWidth)));
  g.height = FixHeight(static_cast<float>(store->GetFloat(kKeyHeight, kDefaultHeight)));
  g.x = static_cast<float>(store->GetFloat(kKeyX, 0));
  g.y = static_cast<float>(store->GetFloat(kKeyY, 0));
  g.has_position = store->GetBool(kKeyHasPos, false);
  g.screen_width = static_cast<float>(store->GetFloat(kKeyScreenWidth, 0));
  g.screen_height = static_cast<float>(store->GetFloat(kKeyScreenHeight, 0));
  return g;
}

Error SaveGeometry(Store* store, const WindowGeometry& g) {
  if (store == nullptr) return {};
  return store->Update([&](Store::Editor& e) { WriteGeometry(e, g); });
}

bool IsWindowOnScreen(const WindowGeometry& g, const DisplayBounds& b) {
  if (!g.has_position) return false;
  // Geometry from LoadGeometry has already had its size corrected; this catches callers that pass
  // their own.
  if (g.width < kMinWidth || g.height < kMinHeight) return false;
  // Must come before the edge tests: with all-zero bounds, y = 10 would fail against 0 - 24.
  if (b.width <= 0 || b.height <= 0) return true;  // display unknown
  if (g.y < b.min_y) return false;
  if (g.y > b.max_y - 24) return false;  // the title bar must stay reachable
  // Both horizontal tests look at the left edge alone: on a display from 0 to 1920, x from -60 to
  // 1860 passes whatever the width.
  if (g.x + 60 < b.min_x) return false;
  if (g.x > b.max_x - 60) return false;
  return true;
}

std::pair<float, float> CalculateCenteredPosition(float width, float height, const DisplayBounds& b) {
  const float w = width <= 0 ? kDefaultWidth : width;
  const float h = height <= 0 ? kDefaultHeight : height;
  const float dw = b.width <= 0 ? 1920 : b.width;
  const float dh = b.height <= 0 ? 1080 : b.height;
  float x = b.min_x + (dw - w) * 0.5f;
  float y = b.min_y + (dh - h) * 0.5f;
  // A window larger than the display starts at its top left corner: 3000 wide on 1920 from min_x
  // 10 gives 10 - 540 = -530, raised to 10.
  if (x < b.min_x) x = b.min_x;
  if (y < b.min_y) y = b.min_y;
  return {x, y};
}

WindowGeometry RestoreWindowGeometry(Window* window, Store* store, const DisplayBounds& b) {
  WindowGeometry g = LoadGeometry(store);
  if (window == nullptr) return g;
  window->SetResizable(true);
  window->Resize(g.width, g.height);
  if (IsWindowOnScreen(g, b)) return g;
  window->CenterOnScreen();
  // The toolkit has already moved the window; x and y are worked out only for the stored and
  // returned geometry.
  const auto [x, y] = CalculateCenteredPosition(g.width, g.height, b);
  g = {g.width, g.height, x, y, true, b.width, b.height};
  (void)SaveGeometry(store, g);  // placement still works when the store cannot be written
  return g;
}

WindowGeometry CaptureAndSaveWindowGeometry(Window* window, Store* store, const DisplayBounds& b, float x, float y,
                                            bool has_position) {
  if (window == nullptr || store == nullptr) return {};
  const auto [cw, ch] = window->CanvasSize();
  // Sizes are corrected before centring, so a 0 by 0 canvas is stored as 1024 by 700 and centred
  // as such.
  WindowGeometry g{FixWidth(cw), FixHeight(ch), x, y, true, b.width, b.height};
  if (!has_position) std::tie(g.x, g.y) = CalculateCenteredPosition(g.width, g.height, b);
  (void)SaveGeometry(store, g);  // nothing to tell the user while the window closes
  return g;
}

}  // namespace ostrel::prefs
