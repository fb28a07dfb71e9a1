// A scripted HTTP/WebSocket server on loopback, for tests only.
//
// Each connection runs on its own thread and hands every request to the
// test's handler, which answers with a raw, fully controlled response (status
// line, declared length or none, a trickled body). WebSocket upgrades go to
// the WebSocket handler with a blocking peer. TLS is on when a certificate is
// given; the server name the client sent (SNI) is passed with each request.
// Destroying the server unblocks every connection and joins its threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::sdk::testing {

struct TestRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string sni;  // empty without TLS or without SNI

  bool HasHeader(std::string_view name) const;
  std::string Header(std::string_view name) const;  // "" when absent
};

struct TestResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is these pieces, written with `pause` before each
  // piece after the first; the connection closes afterwards.
  std::vector<std::string> chunks;
  std::chrono::milliseconds pause{0};
  // False: no Content-Length, the body ends when the connection closes.
  bool declare_length = true;

  static TestResponse Json(int status, std::string body);
  static TestResponse Text(int status, std::string body);
};

// The server's side of one WebSocket connection; blocking calls.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The next message, or an error once the client closed or the socket failed.
  virtual Result<std::string> Read() = 0;
  virtual Error Write(std::string_view text) = 0;
  virtual Error Close(uint16_t code, std::string_view reason) = 0;
  // The close code the client sent, or -1 when none was received.
  virtual int ClientCloseCode() const = 0;
};

struct TestServerOptions {
  std::function<TestResponse(const TestRequest&)> http;
  std::function<void(WsPeer&, const TestRequest&)> ws;  // upgrades; none: 404
  std::string cert_file, key_file;                      // PEM; TLS when set
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t Port() const;
  // "http://<host>:<port>" (or https).
  std::string Url(std::string_view host = "127.0.0.1") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A throwaway CA and a server certificate it signed, made with the openssl
// command-line tool in dir.
struct TestCertificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
// san: subjectAltName entries such as "DNS:localhost".
Result<TestCertificates> MakeTestCertificates(const std::string& dir, const std::string& san);

}  // namespace ostrel::sdk::testing
