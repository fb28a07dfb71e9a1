// Properties of the WebSocket parsers that must hold for any input, shared
// by the bounded fuzz test and the libFuzzer targets. Each check returns ""
// when the properties hold, or what went wrong.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::httpd::testing {

// bytes as a client's frames, fed to the decoder whole, byte by byte and in
// uneven pieces: the same events and fault every way, nothing decoded after
// a fault or a close, every message within the limit and text valid UTF-8.
std::string CheckWsFrames(std::string_view bytes);

// bytes as an upgrade request: when it parses as an HTTP request, the
// answer is 101 only for a valid upgrade (GET, HTTP/1.1, one 16-byte key,
// one version 13), with the right accept key, and otherwise a refusal that
// says why; the request's own upgrade test agrees with the handshake's.
std::string CheckWsUpgrade(std::string_view bytes);

}  // namespace ostrel::httpd::testing
