// The server's answer to a WebSocket upgrade request (RFC 6455 section 4.2):
// which requests are refused, and with what, and the accept key of those
// that are not. No IO; thread-safe.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace ostrel::httpd {

// What the answer depends on, as the request carried it.
struct WsUpgradeRequest {
  std::string_view method;
  unsigned version = 11;        // HTTP/1.1
  std::string upgrade;          // every Upgrade header, joined with ", "
  std::string connection;       // every Connection header, joined with ", "
  std::string_view ws_version;  // Sec-WebSocket-Version
  std::string_view key;         // Sec-WebSocket-Key
  // How many times the request sent each of the two above; either may be
  // sent only once.
  unsigned ws_versions = 1;
  unsigned keys = 1;
};

// The fields of a parsed request that the answer depends on; views into h.
WsUpgradeRequest WsUpgradeRequestOf(const boost::beast::http::request_header<>& h);

struct WsHandshakeAnswer {
  int status = 101;     // 101, or 400, or 426 (a version other than 13)
  std::string accept;   // 101: the Sec-WebSocket-Accept value
  std::string refusal;  // otherwise: why, for the answer's body
};

// Whether a request asks for a WebSocket: "upgrade" among the Connection
// tokens and "websocket" among the Upgrade ones, in any case.
bool AsksForWebSocket(std::string_view upgrade, std::string_view connection);

WsHandshakeAnswer AnswerWsUpgrade(const WsUpgradeRequest& req);

// base64(SHA-1(key + the protocol's GUID)).
std::string WsAcceptKey(std::string_view key);

}  // namespace ostrel::httpd
