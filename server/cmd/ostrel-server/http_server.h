// The server's HTTP/1.1 transport: listens, reads requests within their
// limits, hands each parsed request to a Handler on a worker pool (handlers
// may block on the database) and writes the answer back. Handlers never see a
// socket. Beast stays inside http_server.cc.
//
// Limits per connection: the request header must arrive within
// read_header_timeout of the request's start (the connection's accept for its
// first request, the first byte for later ones), the whole request within
// read_timeout, each answer must be written within write_timeout, and a
// keep-alive connection may sit idle for idle_timeout. A header larger than
// max_header_bytes is answered 431, a body larger than max_body_bytes 413.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel::servercmd {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every earlier value of name.
  void Set(std::string name, std::string value);
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target, "/readyz?x=1"
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", without it
  Headers headers;
  std::string body;
  std::string remote_addr;  // peer "ip:port" ("[v6]:port")
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Runs on a worker thread; ctx ends when the server stops for good. An
// exception escaping it is answered 500 "internal server error".
using Handler = std::function<Response(const Context& ctx, const Request& req)>;

struct ServerOptions {
  std::string host;   // "", "0.0.0.0" and "::" listen on every address, IPv4 and IPv6
  uint16_t port = 0;  // 0 picks a free port (tests)
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  size_t max_header_bytes = 65536;
  size_t max_body_bytes = 1 << 20;
  int io_threads = 2;
  int handler_threads = 16;
};

// What Serve returns after Shutdown: "http: Server closed".
const Error& ErrServerClosed();

class HttpServer {
 public:
  // Binds the listening sockets; nothing is accepted until Serve. Fails with
  // "listen tcp <addr>: <reason>" (e.g. the port is in use).
  static Result<std::unique_ptr<HttpServer>> Listen(const ServerOptions& opts, Handler handler);
  // Closes whatever is still open and waits for the worker threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  uint16_t Port() const;

  // Accepts and serves on the calling thread (plus the extra IO threads) until
  // Shutdown, then returns ErrServerClosed; returns another error when
  // accepting fails for good. Call once.
  Error Serve();

  // Graceful stop: stops accepting, closes idle connections, lets requests in
  // flight finish and waits for their connections to close, at most until ctx
  // ends; then closes the rest and returns ctx's error. Thread-safe; call once.
  Error Shutdown(const Context& ctx);

  struct Impl;  // opaque; named here only for the connection code

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::servercmd
