/*
 * Answers with one fixed SVG badge saying that the status is up; nothing in the request is read.
 */
#include "server/internal/api/small_handlers.h"

namespace ostrel::api {

httpd::Response HandlePublicBadge(httpd::Request&) {
  static constexpr std::string_view kBadge =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="20"><text y="15">status: up</text></svg>)";
  static_assert(kBadge.size() == 100);
  httpd::Response r;
  r.headers.Set("Content-Type", "image/svg+xml");
  r.body = kBadge;
  return r;
}

}  // namespace ostrel::api
