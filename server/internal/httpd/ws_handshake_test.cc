/*
 * Checks the accept key against a known pair, then runs a table of requests through
 * AnswerWsUpgrade. Each case is a copy of one good request with a small change, so its status can
 * be traced to that change.
 */
#include "server/internal/httpd/ws_handshake.h"

#include <gtest/gtest.h>

namespace ostrel::httpd {
namespace {

TEST(WsHandshake, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(WsAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshake, AnswersAndRefusals) {
  // The two counts are left out and keep their default of 1, meaning that neither header was
  // repeated.
  const WsUpgradeRequest good{"GET", 11, "websocket", "Upgrade", "13", "dGhlIHNhbXBsZSBub25jZQ=="};
  struct Case {
    const char* name;
    WsUpgradeRequest req;
    int status;
  };
  // Changes a copy, so good stays intact for the cases after it.
  auto with = [&](auto change) {
    WsUpgradeRequest r = good;
    change(r);
    return r;
  };
  // "upgrade-insecure" must not pass for "upgrade": tokens are compared whole. The 20-character
  // key is valid base64 but gives only 15 bytes.
  const std::vector<Case> cases = {
      {"good", good, 101},
      {"token lists and case", with([](auto& r) {
         r.connection = "keep-alive, UPGRADE";
         r.upgrade = "WebSocket";
       }),
       101},
      {"Upgrade as a token list", with([](auto& r) { r.upgrade = "h2c, websocket"; }), 101},
      {"repeated key", with([](auto& r) { r.keys = 2; }), 400},
      {"repeated version", with([](auto& r) { r.ws_versions = 2; }), 400},
      {"POST", with([](auto& r) { r.method = "POST"; }), 400},
      {"HTTP/1.0", with([](auto& r) { r.version = 10; }), 400},
      {"no Connection token", with([](auto& r) { r.connection = "keep-alive, upgrade-insecure"; }), 400},
      {"no Upgrade", with([](auto& r) { r.upgrade = ""; }), 400},
      {"other Upgrade", with([](auto& r) { r.upgrade = "h2c"; }), 400},
      {"no key", with([](auto& r) { r.key = ""; }), 400},
      {"key not base64", with([](auto& r) { r.key = "not base64 at all!!!!!!="; }), 400},
      {"key of 15 bytes", with([](auto& r) { r.key = "AAAAAAAAAAAAAAAAAAAA"; }), 400},
      {"version 8", with([](auto& r) { r.ws_version = "8"; }), 426},
      {"no version", with([](auto& r) { r.ws_version = ""; }), 426},
  };
  for (const auto& c : cases) {
    auto a = AnswerWsUpgrade(c.req);
    EXPECT_EQ(a.status, c.status) << c.name;
    // Exactly one of the two texts is filled: accept with 101, refusal with any other status.
    EXPECT_EQ(a.accept.empty(), c.status != 101) << c.name;
    EXPECT_EQ(a.refusal.empty(), c.status == 101) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::httpd
