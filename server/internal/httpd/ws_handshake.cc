#include "server/internal/httpd/ws_handshake.h"

#include <openssl/sha.h>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::httpd {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

WsHandshakeAnswer Refuse(std::string refusal) { return {400, {}, std::move(refusal)}; }

}  // namespace

WsHandshakeAnswer AnswerWsUpgrade(const WsUpgradeRequest& req) {
  if (req.version != 11) return Refuse("bad HTTP version");
  if (req.method != "GET") return Refuse("bad method");
  if (!ListHasToken(req.connection, "upgrade")) return Refuse("missing Connection: upgrade");
  if (!ListHasToken(req.upgrade, "websocket")) return Refuse("missing Upgrade: websocket");
  auto key = Base64StdDecode(req.key);
  if (!key.ok() || key->size() != 16) return Refuse("bad Sec-WebSocket-Key");
  if (req.ws_version != "13") return {426, {}, "bad Sec-WebSocket-Version"};
  return {101, WsAcceptKey(req.key), {}};
}

std::string WsAcceptKey(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64StdEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace ostrel::httpd
