/*
 * Exercises the store against real files in temporary folders and against the process environment.
 * The cases cover path selection, a round trip through disk, fallback on unusable values, and a
 * save that cannot succeed. Reopening the path is what shows that a value reached the file, since
 * a store answers from memory after Open.
 */
#include "client/internal/prefs/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/pkg/runtime/testing/temp_dir.h"

namespace ostrel::prefs {
namespace {

TEST(Store, DefaultPathFollowsXdgConfigHome) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied to a string because setenv may invalidate the pointer getenv returned; old is later
  // used only to tell unset from empty.
  const std::string saved = old ? old : "";
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(Store::DefaultPath("app.id"), "/x/conf/app.id/preferences.json");
  // A relative value is not a configuration folder; fall back to ~/.config.
  setenv("XDG_CONFIG_HOME", "rel", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Store::DefaultPath("app.id"), "/home/u/.config/app.id/preferences.json");
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", saved_home.c_str(), 1);
}

TEST(Store, ChangesSurviveReopeningInAPrivateFile) {
  const testing::TempDir dir("prefs");
  const std::string path = dir.File("a/b/preferences.json");
  {
    auto s = Store::Open(path);
    // Error converts to true on failure, so ASSERT_FALSE demands a successful save.
    ASSERT_FALSE(s->Update([](Store::Editor& e) {
      e.SetBool("flag", true);
      e.SetString("text", "hello");
      e.SetFloat("num", 1.5);
    }));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The rename consumed the temporary file.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto s = Store::Open(path);
  EXPECT_TRUE(s->GetBool("flag", false));
  EXPECT_EQ(s->GetString("text", ""), "hello");
  EXPECT_EQ(s->GetFloat("num", 0), 1.5);
}

TEST(Store, WrongKindsMissingKeysAndBadFilesFallBack) {
  const testing::TempDir dir("prefs");
  const std::string path = dir.File("preferences.json");
  // The unnamed stream is closed at the end of this statement, so Open finds the full text.
  std::ofstream(path) << R"({"flag": "yes", "text": 3, "num": "wide", "int": 1024})";
  auto s = Store::Open(path);
  EXPECT_FALSE(s->GetBool("flag", false));
  EXPECT_EQ(s->GetString("text", "dflt"), "dflt");
  EXPECT_EQ(s->GetFloat("num", 7), 7);
  EXPECT_EQ(s->GetFloat("int", 0), 1024.0);  // a hand-edited integer still reads
  EXPECT_EQ(s->GetFloat("missing", 2), 2);

  std::ofstream(path, std::ios::trunc) << "{not json";
  auto broken = Store::Open(path);
  EXPECT_EQ(broken->GetString("text", "dflt"), "dflt");
}

TEST(Store, AFailedWriteIsReportedAndKeptInMemory) {
  const testing::TempDir dir("prefs");
  const std::string blocker = dir.File("file");
  std::ofstream(blocker) << "x";
  auto s = Store::Open(blocker + "/sub/preferences.json");  // a file stands where a folder must go
  // mkdir on the file itself gives EEXIST, which is accepted; creating sub beneath it then fails,
  // and Update returns that error.
  Error err = s->Update([](Store::Editor& e) { e.SetString("k", "v"); });
  EXPECT_TRUE(err);
  EXPECT_EQ(s->GetString("k", ""), "v");
}

}  // namespace
}  // namespace ostrel::prefs
