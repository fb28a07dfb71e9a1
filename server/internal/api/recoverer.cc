// Kept apart from the other steps: the stack trace headers are heavy.
#include <boost/stacktrace.hpp>
#include <exception>
#include <sstream>

#include "server/internal/api/middleware.h"

namespace ostrel::api {

httpd::Middleware Recoverer(std::shared_ptr<const logging::Logger> logger) {
  // The logger is captured by value, so the handler shares its ownership for as long as it lives.
  return [logger](httpd::Handler next) -> httpd::Handler {
    return [logger, next = std::move(next)](httpd::Request& req) {
      std::string what;
      try {
        // When nothing is thrown, the response passes through unchanged and nothing below runs.
        return next(req);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      std::ostringstream stack;
      stack << boost::stacktrace::stacktrace();
      (logger ? logger : logging::Default())
          ->Error("panic recovered in http handler",
                  {{"error", what}, {"stack", stack.str()}, {"path", LoggedPath(req)}});
      // The exception text goes to the log only; the client gets this fixed text.
      return httpd::Response::Text(500, "internal server error");
    };
  };
}

}  // namespace ostrel::api
