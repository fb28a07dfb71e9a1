/*
 * Tests of the geometry rules, the settings round trip and the push defaults, run against real
 * Store objects and a fake window. The geometry tests mostly write through one function and read
 * back through LoadGeometry, so they cover the stored values as well as the returned ones.
 * Expected positions are worked out for the fixed 1920 by 1080 display. Tests that need a
 * preference file on disk make their own temporary directory.
 */
#include "client/internal/prefs/prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "client/internal/prefs/push.h"
#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::prefs {
namespace {

// Records what the placement code asks for. Width and height serve both as the last Resize and as
// the canvas size, so a test can set them directly to play a window the user has resized.
class FakeWindow : public Window {
 public:
  void SetResizable(bool on) override { resizable = on; }
  void Resize(float w, float h) override {
    width = w;
    height = h;
  }
  void CenterOnScreen() override { centred = true; }
  std::pair<float, float> CanvasSize() const override { return {width, height}; }

  bool resizable = false, centred = false;
  float width = 0, height = 0;
};

constexpr DisplayBounds kHd = kFixedDisplayBounds;

TEST(Geometry, FirstStartCentresAndStoresTheCentredPosition) {
  auto store = Store::Open("");
  FakeWindow w;
  const WindowGeometry g = RestoreWindowGeometry(&w, store.get(), kHd);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.centred);
  EXPECT_EQ(w.width, 1024);
  EXPECT_EQ(w.height, 700);
  // Centred means x = (1920 - 1024) / 2 = 448 and y = (1080 - 700) / 2 = 190; the screen size
  // comes from the bounds passed in.
  const WindowGeometry want{1024, 700, 448, 190, true, 1920, 1080};
  EXPECT_EQ(g, want);
  EXPECT_EQ(LoadGeometry(store.get()), want);
}

TEST(Geometry, AnOnScreenGeometryIsAppliedAndNotSaved) {
  auto store = Store::Open("");
  ASSERT_FALSE(SaveGeometry(store.get(), {800, 600, 100, 100, true, 0, 0}));
  // A save during the restore would replace this 1 with the display's width of 1920, so finding it
  // unchanged proves that nothing was written.
  ASSERT_FALSE(store->Update([](Store::Editor& e) { e.SetFloat(kKeyScreenWidth, 1.0); }));  // marker
  FakeWindow w;
  const WindowGeometry g = RestoreWindowGeometry(&w, store.get(), kHd);
  EXPECT_FALSE(w.centred);
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_EQ(g.x, 100);
  EXPECT_EQ(store->GetFloat(kKeyScreenWidth, 0), 1.0);  // untouched
}

TEST(Geometry, OnScreenTestsInOrder) {
  struct Case {
    WindowGeometry g;
    DisplayBounds b;
    bool want;
  };
  // Each limit is tested on both sides, one unit apart: y 1056 and 1057, x -60 and -61, x 1860 and
  // 1861. The 5000, 5000 case passes only because unknown bounds skip the edge tests.
  const std::vector<Case> cases = {
      {{1024, 700, 0, 0, false, 0, 0}, kHd, false},                     // no position
      {{639, 700, 10, 10, true, 0, 0}, kHd, false},                     // too narrow
      {{1024, 479, 10, 10, true, 0, 0}, kHd, false},                    // too low
      {{1024, 700, 5000, 5000, true, 0, 0}, {0, 0, 0, 0, 0, 0}, true},  // display unknown
      {{1024, 700, 10, -1, true, 0, 0}, kHd, false},                    // above the top
      {{1024, 700, 10, 1057, true, 0, 0}, kHd, false},                  // 1057 > 1080 - 24
      {{1024, 700, 10, 1056, true, 0, 0}, kHd, true},
      {{1024, 700, -61, 10, true, 0, 0}, kHd, false},  // -61 + 60 < 0
      {{1024, 700, -60, 10, true, 0, 0}, kHd, true},
      {{1024, 700, 1861, 10, true, 0, 0}, kHd, false},  // past 1920 - 60
      {{1024, 700, 1860, 10, true, 0, 0}, kHd, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(IsWindowOnScreen(cases[i].g, cases[i].b), cases[i].want) << "case " << i;
  }
}

TEST(Geometry, SmallSizesFallBackSideBySide) {
  auto store = Store::Open("");
  // Written key by key because SaveGeometry would already have turned the width of 500 into 1024,
  // leaving the fallback on loading untested.
  ASSERT_FALSE(store->Update([](Store::Editor& e) {
    e.SetFloat(kKeyWidth, 500);
    e.SetFloat(kKeyHeight, 600);
  }));
  const WindowGeometry g = LoadGeometry(store.get());
  EXPECT_EQ(g.width, 1024);
  EXPECT_EQ(g.height, 600);
}

TEST(Geometry, CentringFallsBackAndClamps) {
  EXPECT_EQ(CalculateCenteredPosition(1200, 800, kHd), std::make_pair(360.0f, 140.0f));
  EXPECT_EQ(CalculateCenteredPosition(0, -1, kHd), std::make_pair(448.0f, 190.0f));
  EXPECT_EQ(CalculateCenteredPosition(1024, 700, {0, 0, 0, 0, 0, 0}), std::make_pair(448.0f, 190.0f));
  // Both sides are larger than the display: 10 - 540 and 20 - 460 fall before its origin, so the
  // result is the origin, 10, 20, and not 0, 0.
  EXPECT_EQ(CalculateCenteredPosition(3000, 2000, {10, 20, 1930, 1100, 1920, 1080}), std::make_pair(10.0f, 20.0f));
}

TEST(Geometry, CaptureStoresTheCanvasCentredAndKeepsAKnownScreen) {
  auto store = Store::Open("");
  FakeWindow w;
  w.width = 1200;
  w.height = 800;
  // With has_position false the 0, 0 passed in is ignored: x = (1920 - 1200) / 2 = 360 and y =
  // (1080 - 800) / 2 = 140.
  WindowGeometry g = CaptureAndSaveWindowGeometry(&w, store.get(), kHd, 0, 0, false);
  const WindowGeometry want{1200, 800, 360, 140, true, 1920, 1080};
  EXPECT_EQ(g, want);
  EXPECT_EQ(LoadGeometry(store.get()), want);

  // An unknown screen size leaves the stored one in place.
  ASSERT_FALSE(SaveGeometry(store.get(), {1200, 800, 1, 2, true, 0, 0}));
  EXPECT_EQ(LoadGeometry(store.get()).screen_width, 1920);

  EXPECT_EQ(CaptureAndSaveWindowGeometry(nullptr, store.get(), kHd, 0, 0, false), WindowGeometry{});
  EXPECT_EQ(CaptureAndSaveWindowGeometry(&w, nullptr, kHd, 0, 0, false), WindowGeometry{});
}

TEST(Settings, NoStoreMeansDefaults) {
  const ClientSettings d = LoadSettings(nullptr);
  EXPECT_EQ(d, DefaultSettings());
  EXPECT_TRUE(d.theme_dark);
  EXPECT_FALSE(d.compact_density);
  EXPECT_EQ(d.time_zone, "Local Browser/System");
  EXPECT_FALSE(d.server_url.empty());
  EXPECT_EQ(d.username, "");
  // An Error converts to true on failure, so false here means that saving without a store counts
  // as success.
  EXPECT_FALSE(SaveSettings(nullptr, d));
}

TEST(Settings, SurviveARestartAndHoldOnlyTheTwelveKeys) {
  const testing::TempDir dir("settings");
  const std::string path = dir.File("preferences.json");
  ClientSettings s = DefaultSettings();
  s.theme_dark = false;
  s.compact_density = true;
  s.time_zone = "UTC";
  s.server_url = "https://mon.example:8443";
  s.username = "alice";
  // Both screen sizes must be above zero: they are written only then, and the count of twelve keys
  // below, five settings and seven geometry values, depends on them.
  s.window = {1280, 720, 5, 6, true, 1920, 1080};
  // Saving and loading each open the path anew, so the values have to come back from the file and
  // not from the first store object.
  ASSERT_FALSE(SaveSettings(Store::Open(path).get(), s));
  EXPECT_EQ(LoadSettings(Store::Open(path).get()), s);

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = nlohmann::json::parse(text.str());
  EXPECT_EQ(doc.size(), 12u);
  for (const auto& [k, v] : doc.items()) {
    // Calling rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_TRUE(k.rfind("ostrel.settings.", 0) == 0 || k.rfind("ostrel.window.", 0) == 0) << k;
  }
}

TEST(PushSettings, DefaultsAndStoredValues) {
  const PushSettings d = LoadPushSettings(nullptr);
  // The default topic is a 12-character prefix followed by 24 more characters.
  EXPECT_EQ(d.topic.size(), 36u);
  EXPECT_EQ(d.topic.rfind("os_ntfy_sec_", 0), 0u);
  EXPECT_EQ(d.SubscriptionAddress(), std::string(kDefaultPushBaseUrl) + "/" + kDefaultPushTopic);

  const testing::TempDir dir("push");
  auto store = Store::Open(dir.File("preferences.json"));
  ASSERT_FALSE(store->Update([](Store::Editor& e) {
    e.SetString(kKeyPushBaseUrl, "https://push.example");
    e.SetString(kKeyPushTopic, "");
  }));
  const PushSettings p = LoadPushSettings(store.get());
  // The stored base address is kept while the topic falls back, so one setting's fallback doesn't
  // reset the other.
  EXPECT_EQ(p.SubscriptionAddress(), std::string("https://push.example/") + kDefaultPushTopic);
}

}  // namespace
}  // namespace ostrel::prefs
