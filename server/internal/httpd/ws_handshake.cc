/*
 * Decides whether an HTTP request may become a WebSocket. WsUpgradeRequestOf gathers the relevant
 * headers from a Beast request, and AnswerWsUpgrade tests them in a fixed order, giving the first
 * refusal that applies or 101 with the accept key. AsksForWebSocket makes just the two token
 * tests. No state is kept between calls.
 */
#include "server/internal/httpd/ws_handshake.h"

#include <openssl/sha.h>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::httpd {

namespace http = boost::beast::http;

namespace {

// Fixed by the protocol: the client hashes the same text, so any change here fails its check of
// the accept value.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

WsHandshakeAnswer Refuse(std::string refusal) { return {400, {}, std::move(refusal)}; }

// Header lines of one name form one list, so "keep-alive" and "upgrade" on two lines become
// "keep-alive, upgrade" and the token search sees both.
std::string JoinedField(const http::request_header<>& h, http::field name) {
  std::string out;
  for (auto [it, end] = h.equal_range(name); it != end; ++it) {
    if (!out.empty()) out += ", ";
    out.append(it->value());
  }
  return out;
}

}  // namespace

// Looking a field up by name shows one value even when the header was repeated. The counts go
// along so that AnswerWsUpgrade can refuse the repeats.
WsUpgradeRequest WsUpgradeRequestOf(const http::request_header<>& h) {
  return {.method = h.method_string(),
          .version = h.version(),
          .upgrade = JoinedField(h, http::field::upgrade),
          .connection = JoinedField(h, http::field::connection),
          .ws_version = h[http::field::sec_websocket_version],
          .key = h[http::field::sec_websocket_key],
          .ws_versions = static_cast<unsigned>(h.count(http::field::sec_websocket_version)),
          .keys = static_cast<unsigned>(h.count(http::field::sec_websocket_key))};
}

bool AsksForWebSocket(std::string_view upgrade, std::string_view connection) {
  return ListHasToken(connection, "upgrade") && ListHasToken(upgrade, "websocket");
}

WsHandshakeAnswer AnswerWsUpgrade(const WsUpgradeRequest& req) {
  if (req.version != 11) return Refuse("bad HTTP version");
  if (req.method != "GET") return Refuse("bad method");
  if (!ListHasToken(req.connection, "upgrade")) return Refuse("missing Connection: upgrade");
  if (!ListHasToken(req.upgrade, "websocket")) return Refuse("missing Upgrade: websocket");
  if (req.keys > 1) return Refuse("repeated Sec-WebSocket-Key");
  if (req.ws_versions > 1) return Refuse("repeated Sec-WebSocket-Version");
  auto key = Base64StdDecode(req.key);
  // The decoded length counts, not the text's: 20 base64 characters without padding decode to 15
  // bytes and are refused.
  if (!key.ok() || key->size() != 16) return Refuse("bad Sec-WebSocket-Key");
  // Tested last, so 426 means that the version alone was wrong; a bad key together with version 8
  // gets 400.
  if (req.ws_version != "13") return {426, {}, "bad Sec-WebSocket-Version"};
  return {101, WsAcceptKey(req.key), {}};
}

std::string WsAcceptKey(std::string_view key) {
  // The key is hashed as the text that was sent, not as its 16 decoded bytes.
  std::string text(key);
  text += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64StdEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace ostrel::httpd
