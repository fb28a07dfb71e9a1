// The client's per-application preference store: one small JSON object of
// keys to booleans, strings and numbers, kept in a file of the user's
// configuration folder ($XDG_CONFIG_HOME, else ~/.config) and replaced
// atomically on every change. Thread-safe; the last writer wins per key.
//
// Reads fall back to the caller's default for a missing key or a value of
// another kind; a file that cannot be read or parsed counts as empty.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::prefs {

// The identifier that names the client's store.
inline constexpr char kAppId[] = "com.ostrel.client";

class Store {
 public:
  // Changes applied together by Update.
  class Editor {
   public:
    void SetBool(std::string_view key, bool v) { values_[std::string(key)] = v; }
    void SetString(std::string_view key, std::string_view v) { values_[std::string(key)] = std::string(v); }
    void SetFloat(std::string_view key, double v) { values_[std::string(key)] = v; }

   private:
    friend class Store;
    explicit Editor(nlohmann::json& values) : values_(values) {}
    nlohmann::json& values_;
  };

  // A store over the file at path, read now. An empty path gives a store
  // that lives in memory only.
  static std::unique_ptr<Store> Open(std::string path);
  // "$XDG_CONFIG_HOME/<app_id>/preferences.json" (else under ~/.config);
  // empty when neither folder is known.
  static std::string DefaultPath(std::string_view app_id);

  bool GetBool(std::string_view key, bool fallback) const;
  std::string GetString(std::string_view key, std::string_view fallback) const;
  // Any JSON number counts: a hand-edited 1024 reads as 1024.0.
  double GetFloat(std::string_view key, double fallback) const;

  // Applies edit's changes and writes the whole store to a temporary file in
  // the same folder (mode 0600), which then replaces the file. On a write
  // failure the changes stay in memory and the error is returned.
  Error Update(const std::function<void(Editor&)>& edit);

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Error WriteLocked() const;

  const std::string path_;
  mutable std::mutex mu_;  // guards values_ and the file
  nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace ostrel::prefs
