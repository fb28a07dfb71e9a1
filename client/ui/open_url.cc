/*
 * Checks an address with curl's URL parser, then starts xdg-open on it as a separate process and
 * leaves a detached thread to wait for that process.
 */
#include "client/ui/open_url.h"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/pkg/runtime/text.h"

extern char** environ;

namespace ostrel::ui {

bool IsOpenableUrl(std::string_view text) {
  // The explicit length of 5 keeps the leading NUL in the set. A NUL inside text would otherwise
  // end the C string early, and curl would judge only the part before it.
  if (text.empty() || text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos) return false;
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  const std::string s(text);
  bool ok = false;
  // No default scheme: a bare "example.com" is not an address to open.
  if (curl_url_set(u, CURLUPART_URL, s.c_str(), 0) == CURLUE_OK) {
    // Both start as null so that the frees below are valid when a get fails.
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      const std::string sc = ToLower(scheme);
      ok = (sc == "http" || sc == "https") && host[0] != '\0';
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

Error OpenURL(std::string_view url) {
  if (!IsOpenableUrl(url)) return Error::New("refusing to open " + Quote(url) + ": not an http or https address");
  const std::string arg(url);
  char prog[] = "xdg-open";
  char* argv[] = {prog, const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  const int rc = posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ);
  if (rc != 0) return Error::New(std::string("starting xdg-open: ") + std::strerror(rc));
  // Reap the opener in the background so it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so EINTR means wait again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace ostrel::ui
