/*
 * Checks rules that the WebSocket decoder and the upgrade answer must keep for arbitrary input,
 * returning an empty string when they hold and otherwise a text naming a broken one. For frames,
 * the same bytes go through a new decoder whole, byte by byte and in uneven pieces, and the
 * outcomes must match. For upgrades, the bytes are parsed as a request header, and the answer is
 * tested against the request it was made from. Input that isn't a complete request header passes
 * without a verdict.
 */
#include "server/internal/httpd/testing/ws_fuzz_checks.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <vector>

#include "core/pkg/runtime/base64.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/message.h"
#include "server/internal/httpd/ws_frame.h"
#include "server/internal/httpd/ws_handshake.h"

namespace ostrel::httpd::testing {

namespace {

namespace http = boost::beast::http;

// Small enough that mutated lengths reach it.
constexpr size_t kMessageLimit = 200;

// What one pass over the input gave: all events as text, the fault from the last Feed() call, and
// a broken rule, empty when none was found.
struct Outcome {
  std::string events;
  WsFault fault;
  std::string problem;
};

std::string Describe(const WsEvent& e) {
  // The size stands before the payload, so a payload that itself contains ':' or a newline can't
  // make two different event lists read the same.
  std::string out = std::to_string(static_cast<int>(e.kind)) + (e.binary ? "b" : "t") + std::to_string(e.code) + ":" +
                    std::to_string(e.payload.size()) + ":";
  out += e.payload;
  return out + "\n";
}

// Checks each event as it comes; describes them all.
std::string Inspect(const std::vector<WsEvent>& events, std::string& problem) {
  std::string out;
  for (size_t i = 0; i < events.size(); ++i) {
    const WsEvent& e = events[i];
    out += Describe(e);
    // A problem found earlier, also one passed in by the caller, is kept; later events are still
    // described, since the text is needed for comparison.
    if (!problem.empty()) continue;
    if (e.kind == WsEvent::Kind::kClose && i + 1 < events.size()) problem = "events after a close";
    switch (e.kind) {
      case WsEvent::Kind::kMessage:
        if (e.payload.size() > kMessageLimit) problem = "a message over the limit";
        if (!e.binary && !IsValidUtf8(e.payload)) problem = "a text message that is not UTF-8";
        break;
      case WsEvent::Kind::kPing:
      case WsEvent::Kind::kPong:
        if (e.payload.size() > 125) problem = "a control payload over 125 bytes";
        break;
      case WsEvent::Kind::kClose:
        // Codes from 1000 to 4999 pass, and so does kWsCloseNoStatus.
        if (e.code != kWsCloseNoStatus && (e.code < 1000 || e.code >= 5000)) problem = "an invalid close code";
        if (!IsValidUtf8(e.payload)) problem = "a close reason that is not UTF-8";
        break;
    }
  }
  return out;
}

// Feeds bytes in pieces of the given sizes (cycled; 0 means the rest).
Outcome Feed(std::string_view bytes, const std::vector<size_t>& pieces) {
  WsDecoder d(kMessageLimit);
  std::vector<WsEvent> events;
  Outcome o;
  size_t at = 0, i = 0;
  bool stopped = false;
  // The body runs at least once, so empty input still reaches the decoder as one empty piece.
  do {
    size_t n = pieces[i++ % pieces.size()];
    // Pieces {3, 1} over 6 bytes give 3, 1 and 2, the last cut to what is left. This also keeps at
    // from passing the end.
    if (n == 0 || n > bytes.size() - at) n = bytes.size() - at;
    const size_t before = events.size();
    o.fault = d.Feed(bytes.substr(at, n), events);
    // Events accumulate in one vector across calls, so growth after a stop means that the decoder
    // went on.
    if (stopped && events.size() != before && o.problem.empty()) o.problem = "events after a fault or a close";
    stopped = o.fault || (!events.empty() && events.back().kind == WsEvent::Kind::kClose);
    at += n;
  } while (at < bytes.size());
  o.events = Inspect(events, o.problem);
  // Once stopped, the decoder stays so: the same fault, nothing new.
  if (stopped) {
    const WsFault before = o.fault;
    std::vector<WsEvent> more;
    // A complete, masked, empty text frame, valid by the protocol, as a probe. The explicit size 6
    // is needed because the literal contains zero bytes; without it the string would end after
    // two.
    const WsFault again = d.Feed(std::string("\x81\x80\x00\x00\x00\x00", 6), more);
    if (!more.empty() || again.code != before.code) o.problem = "the decoder went on after stopping";
  }
  return o;
}

}  // namespace

std::string CheckWsFrames(std::string_view bytes) {
  // Uneven pieces that depend on the input, so that different inputs split
  // differently.
  std::vector<size_t> uneven;
  // Sizes run from 1 to 13, never 0, which Feed() would take as the whole rest. A first byte of
  // 0x81 (129) gives 1 + 129 % 13 = 13.
  for (size_t i = 0; i < 7 && i < bytes.size(); ++i) uneven.push_back(1 + static_cast<uint8_t>(bytes[i]) % 13);
  // Feed() takes an index modulo the number of pieces, so the list must not be empty.
  if (uneven.empty()) uneven.push_back(1);
  // The reference for both split runs. Its own problems are reported first, so a later mismatch
  // comes from the splitting.
  const Outcome whole = Feed(bytes, {0});
  if (!whole.problem.empty()) return "whole: " + whole.problem;
  for (const auto& pieces : {std::vector<size_t>{1}, uneven}) {
    const Outcome split = Feed(bytes, pieces);
    if (!split.problem.empty()) return "in pieces: " + split.problem;
    if (split.events != whole.events) return "events differ whole and in pieces";
    if (split.fault.code != whole.fault.code) return "faults differ whole and in pieces";
  }
  return {};
}

std::string CheckWsUpgrade(std::string_view bytes) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8192);
  // Without eager parsing, the parser can stop once the header is done and leaves any bytes after
  // it alone.
  parser.eager(false);
  boost::beast::error_code ec;
  size_t at = 0;
  while (at < bytes.size() && !parser.is_header_done()) {
    const size_t n = parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    // Each put() offers all the remaining bytes, so need_more means that the header is cut short
    // and nothing can complete it.
    if (ec == http::error::need_more) break;
    if (ec) return {};  // not a request: the server answers 400 before any upgrade check
    if (n == 0) break;
    at += n;
  }
  if (!parser.is_header_done()) return {};
  const auto& h = parser.get();
  const WsUpgradeRequest req = WsUpgradeRequestOf(h);
  const WsHandshakeAnswer answer = AnswerWsUpgrade(req);

  // Collects the same fields a second time through Headers, so that both ways of reading Upgrade
  // and Connection must reach the same verdict.
  Headers headers;
  for (const auto& f : h) headers.Add(f.name_string(), f.value());
  const bool asks = AsksForWebSocket(headers.Joined("Upgrade"), headers.Joined("Connection"));
  if (asks != AsksForWebSocket(req.upgrade, req.connection)) return "the request's upgrade test disagrees";

  // Refusals are checked for their form only: status 400 or 426, a reason, and no accept key.
  if (answer.status != 101) {
    if (answer.status != 400 && answer.status != 426) return "an unexpected status";
    if (answer.refusal.empty() || !answer.accept.empty()) return "a refusal without its reason";
    return {};
  }
  if (!asks) return "101 for a request that does not ask for a WebSocket";
  // Beast writes the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (req.method != "GET" || req.version != 11) return "101 for a request that is not an HTTP/1.1 GET";
  if (req.keys != 1 || req.ws_versions != 1) return "101 for a repeated key or version";
  if (req.ws_version != "13") return "101 for a version other than 13";
  auto key = Base64StdDecode(req.key);
  if (!key.ok() || key->size() != 16) return "101 for a bad key";
  // The accept key is the base64 form of a 20-byte SHA-1 digest: seven groups of four characters,
  // padding included, make 28.
  if (answer.accept != WsAcceptKey(req.key) || answer.accept.size() != 28) return "a wrong accept key";
  if (!answer.refusal.empty()) return "101 with a refusal";
  return {};
}

}  // namespace ostrel::httpd::testing
