/*
 * Keeps preferences as one JSON object in memory and rewrites the whole file on each update. Open
 * reads the file once; the getters then answer from memory under the mutex, so edits made to the
 * file later go unseen. Update holds the same mutex while it edits the object and WriteLocked
 * saves it. Saving goes through a temporary file, which is flushed before it is renamed over the
 * real one.
 */
#include "client/internal/prefs/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ostrel::prefs {
namespace {

// Reads errno, so it must run before any call that may change it, such as close or unlink.
Error SysError(std::string_view what, const std::string& path) {
  return Error::New(fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Creates each missing folder of path's parent, private to the user.
Error MakeParents(const std::string& path) {
  // Starts at 1 to skip a leading slash: /a/b/p.json creates /a and /a/b, and the last component
  // is left alone.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("creating folder", dir);
  }
  return {};
}

}  // namespace

std::unique_ptr<Store> Store::Open(std::string path) {
  std::unique_ptr<Store> s(new Store(std::move(path)));
  if (s->path_.empty()) return s;
  std::ifstream in(s->path_, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  auto parsed = nlohmann::json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  // A failed parse yields a discarded value, not an exception; like an array or a bare number it
  // is no object, so values_ stays empty.
  if (parsed.is_object()) s->values_ = std::move(parsed);
  return s;
}

std::string Store::DefaultPath(std::string_view app_id) {
  std::string base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.config";
  } else {
    return "";
  }
  return fmt::format("{}/{}/preferences.json", base, app_id);
}

bool Store::GetBool(std::string_view key, bool fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  // The kind is checked first because get throws on a mismatch.
  return it != values_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string Store::GetString(std::string_view key, std::string_view fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it != values_.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

double Store::GetFloat(std::string_view key, double fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it != values_.end() && it->is_number() ? it->get<double>() : fallback;
}

// edit runs with mu_ held and the mutex is not recursive: calling this store's getters or Update
// from inside it would deadlock.
Error Store::Update(const std::function<void(Editor&)>& edit) {
  std::lock_guard lock(mu_);
  Editor e(values_);
  edit(e);
  return WriteLocked();
}

Error Store::WriteLocked() const {
  if (path_.empty()) return {};
  if (auto err = MakeParents(path_)) return err;
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw here.
  const std::string text = values_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string tmp = path_ + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("writing preferences", tmp);
  size_t done = 0;
  // write may take fewer bytes than asked, so each pass resumes at done.
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = SysError("writing preferences", tmp);
      close(fd);
      unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // A crash after the rename must not leave an empty file behind.
  const bool synced = fsync(fd) == 0;
  const bool closed = close(fd) == 0;
  if (!synced || !closed) {
    auto err = SysError("writing preferences", tmp);
    unlink(tmp.c_str());
    return err;
  }
  // Until this succeeds the old file stays untouched.
  if (rename(tmp.c_str(), path_.c_str()) != 0) {
    auto err = SysError("replacing preferences", path_);
    unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace ostrel::prefs
