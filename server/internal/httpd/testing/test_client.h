// A test-only HTTP client over libcurl that keeps the raw answer header
// lines, and a raw-socket exchange for requests curl would not send.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::httpd::testing {

struct Reply {
  long status = 0;  // 0 when the request failed
  std::string error;
  std::vector<std::string> header_lines;  // raw "Name: value" lines of the final answer
  std::string body;

  // First value of a header (name compared ignoring case), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool send_body = false;  // also send an empty body
};

Reply Do(const Call& call);
inline Reply Get(const std::string& url, std::vector<std::string> headers = {}) {
  return Do(Call{.method = "GET", .url = url, .headers = std::move(headers)});
}

// A plain TCP connection that sends and reads raw bytes only when told.
class RawConn {
 public:
  // receive_buffer: the receive buffer to ask for before connecting (0: the
  // system's).
  explicit RawConn(const std::string& addr, int receive_buffer = 0);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  bool ok() const { return fd_ >= 0; }

  enum class Sent { kAll, kBlocked, kFailed };
  // Sends bytes; kBlocked when the peer takes none of them for stall,
  // kFailed when the connection failed or was closed.
  Sent Send(std::string_view bytes, std::chrono::milliseconds stall);

  // What arrives until the peer closes, until holds (when given) or the
  // timeout passes.
  std::string ReadFor(std::chrono::milliseconds timeout, std::string_view until = {});

 private:
  int fd_ = -1;
};

// Connects to host:port, sends bytes and returns everything read until the
// peer closes or the timeout passes.
std::string RawExchange(const std::string& addr, std::string_view bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A WebSocket upgrade request for /ws with the protocol's sample key (whose
// accept value is "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), extra_headers (whole
// "Name: value\r\n" lines) and the given protocol version.
std::string UpgradeRequest(std::string_view extra_headers = {}, std::string_view version = "13");

// A WebSocket frame as a client sends it: first byte b0 (FIN, opcode),
// masked unless masked is false; the length takes its shortest form unless
// len_bytes forces 2 or 8 extra bytes.
std::string ClientFrame(uint8_t b0, std::string_view payload, bool masked = true, int len_bytes = -1);

}  // namespace ostrel::httpd::testing
