// The HTTP request and response as handlers see them.
//
// Handlers take a parsed Request and return a Response; they never touch a
// socket. The transport (server.h) fills the Request, runs the handler on a
// worker thread and writes the Response. Nothing here includes Boost.Beast.
//
// A Request is used by one thread at a time (the one running its handler);
// a Response is a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "server/internal/httpd/websocket.h"
#include "server/internal/httpd/wipe.h"

namespace ostrel::httpd {

// "http: request body too large"; test with Error::Is.
const Error& ErrBodyTooLarge();

// Header fields in arrival order; names compare ignoring ASCII case.
class Headers {
 public:
  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Every value of name joined with ", ", as one token list.
  std::string Joined(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Starts the WebSocket handshake for the request it belongs to; provided by
// the transport.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  virtual Result<std::shared_ptr<WebSocket>> Accept(const WebSocketOptions& options) = 0;
  // After a failed Accept: the status of the refusal the transport sends.
  virtual int RefusalStatus() const = 0;
};

class Request {
 public:
  Request() = default;
  Request(const Request&) = default;
  Request(Request&&) = default;
  Request& operator=(const Request&) = default;
  Request& operator=(Request&&) = default;
  // Overwrites the body: what a client sent (a password, say) does not
  // outlive the request in freed memory.
  ~Request();

  std::string method;     // as sent ("GET")
  std::string target;     // the request-target as sent
  std::string raw_path;   // the path as sent, still percent-encoded
  std::string path;       // the path decoded once: routing and every check use this text
  std::string raw_query;  // after "?", as sent
  Headers headers;
  std::string host;         // the Host header
  std::string remote_addr;  // peer "ip:port" ("[v6]:port")
  // Ends when the handler returns, the client closes its side of the
  // connection, or the server is forced to stop.
  Context ctx;

  // Headers that every answer to this request carries unless the answer sets
  // the same header itself (middleware sets them before the handler runs).
  Headers response_headers;

  // The route pattern that matched ("/push/{token}"); empty before routing.
  std::string pattern;

  // --- body ---------------------------------------------------------------
  // The whole body; ErrBodyTooLarge when it is longer than the body limit.
  // A too-large body makes the transport close the connection after the answer.
  Result<std::string_view> Body();
  bool HasBody() const { return body_present_; }
  // Lowers the limit Body() enforces (the transport's own cap still applies).
  void LimitBody(size_t limit);
  bool BodyWasTooLarge() const { return body_too_large_seen_; }

  // --- query, form and path values ----------------------------------------
  // The first value of a query parameter, decoded; "" when absent.
  std::string QueryValue(std::string_view name) const;
  // The first value of name in a form-encoded body (POST, PUT, PATCH), else
  // in the query; "" when absent or when the body cannot be read.
  std::string FormValue(std::string_view name);
  // A path parameter of the matched route ("{id}"); "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value) { path_values_[std::move(name)] = std::move(value); }

  // --- request-scoped values (one per type) --------------------------------
  template <typename T>
  void SetValue(T value) {
    values_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <typename T>
  const T* Value() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

  // --- WebSocket -----------------------------------------------------------
  // Whether the request asks for a WebSocket upgrade.
  bool IsWebSocketUpgrade() const;
  // Hands the connection over and returns without waiting for the
  // handshake, which the transport answers on its own threads; what is sent
  // meanwhile goes out after it. On success the connection belongs to the
  // returned object (shared, so that a reader and a writer thread can both
  // hold it) and the handler's Response is not sent; a handshake that fails
  // later ends the connection as a closed peer would. When the request asks
  // for no upgrade, or for one the transport refuses (400; 426 for another
  // protocol version), the transport answers and closes the connection.
  Result<std::shared_ptr<WebSocket>> AcceptWebSocket(const WebSocketOptions& options = {});

  // --- filled by the transport --------------------------------------------
  void SetBody(WipedString&& body, bool present, bool truncated);
  void SetUpgrader(Upgrader* upgrader) { upgrader_ = upgrader; }
  // What the transport answered an upgrade attempt with in place of the
  // handler's Response (101, 400 or 426); 0 when nothing was attempted.
  int WebSocketStatus() const { return ws_status_; }
  bool WebSocketAccepted() const { return ws_status_ == 101; }
  bool WebSocketFailed() const { return ws_status_ != 0 && ws_status_ != 101; }

 private:
  WipedString body_;
  bool body_present_ = false;
  bool body_truncated_ = false;  // the transport stopped reading at its cap
  bool body_too_large_seen_ = false;
  size_t body_limit_ = static_cast<size_t>(-1);
  std::map<std::string, std::string, std::less<>> path_values_;
  std::map<std::type_index, std::shared_ptr<const void>> values_;
  Upgrader* upgrader_ = nullptr;
  int ws_status_ = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool close = false;  // close the connection after this answer
  // Sent no sooner than this after the handler returns. The connection
  // waits on a timer, no thread does; a stopping server answers at once,
  // and a peer that leaves meanwhile gets nothing.
  std::chrono::milliseconds hold_for{0};

  // A plain-text answer: "text/plain; charset=utf-8", "X-Content-Type-Options:
  // nosniff", and text followed by a line feed.
  static Response Text(int status, std::string_view text);
  // The plain-text error answer: the JSON text {"error":message} under the
  // plain-text content type of Text.
  static Response PlainError(int status, std::string_view message);
  // 302 to location (already safe for a header), with a short HTML body for GET.
  static Response Redirect(std::string_view method, std::string_view location);
};

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Percent-decodes s once; nullopt for a malformed escape. With plus_as_space
// (form and query values) "+" becomes a blank.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_as_space = false);

// "Sun, 06 Nov 1994 08:49:37 GMT" (fixed English names, whatever the locale).
std::string FormatHttpDate(int64_t unix_seconds);

}  // namespace ostrel::httpd
