// Method and path routing. Patterns are split at "/" and matched segment by
// segment: a literal, "{name}" (any non-empty segment), "{name}.svg" (a
// parameter followed by a literal suffix) or a final "*" (the rest of the
// path). Literal segments win over parameters.
//
// A path no route matches gets 404 "404 page not found"; a path that some
// route matches under other methods only gets 405. Built at start-up, then
// read-only and shared by every request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/internal/httpd/message.h"

namespace ostrel::api {

class Mux {
 public:
  void Handle(std::string_view method, std::string_view pattern, httpd::Handler handler);
  // Routes req (setting its pattern and path values) and runs the handler.
  httpd::Response Serve(httpd::Request& req) const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kRest } kind;
    std::string literal;  // kLiteral: the text; kParam: the suffix after "}"
    std::string name;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    httpd::Handler handler;
  };
  // Number of literal segments when route matches path (values filled), -1 otherwise.
  static int Match(const Route& route, const std::vector<std::string_view>& parts,
                   std::vector<std::pair<std::string, std::string>>& values);

  std::vector<Route> routes_;
};

}  // namespace ostrel::api
