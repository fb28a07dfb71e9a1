// The server's answer to a WebSocket upgrade request (RFC 6455 section 4.2):
// which requests are refused, and with what, and the accept key of those
// that are not. No IO; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::httpd {

// What the answer depends on, as the request carried it; a header sent
// several times comes joined with ", ".
struct WsUpgradeRequest {
  std::string_view method;
  unsigned version = 11;  // HTTP/1.1
  std::string_view upgrade;
  std::string_view connection;
  std::string_view ws_version;  // Sec-WebSocket-Version
  std::string_view key;         // Sec-WebSocket-Key
};

struct WsHandshakeAnswer {
  int status = 101;     // 101, or 400, or 426 (a version other than 13)
  std::string accept;   // 101: the Sec-WebSocket-Accept value
  std::string refusal;  // otherwise: why, for the answer's body
};

WsHandshakeAnswer AnswerWsUpgrade(const WsUpgradeRequest& req);

// base64(SHA-1(key + the protocol's GUID)).
std::string WsAcceptKey(std::string_view key);

}  // namespace ostrel::httpd
