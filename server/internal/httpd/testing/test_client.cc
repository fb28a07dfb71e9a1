/*
 * Gives tests two ways to talk to an HTTP server. Do() runs a whole request through libcurl, whose
 * callbacks fill one Reply on the stack with body and header lines while the transfer runs.
 * RawConn works below that on a plain socket, with poll() bounding its waits for sending and
 * reading, and RawExchange joins the two into one round trip. The builders at the end produce
 * WebSocket bytes to send over such a connection, malformed ones included. Failures come back as
 * values: an error text, a Sent code or an empty string.
 */
#include "server/internal/httpd/testing/test_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/pkg/runtime/text.h"

namespace ostrel::httpd::testing {

// An empty result may also mean that the header is there with an empty value; Headers() tells the
// two apart.
std::string Reply::Header(std::string_view name) const {
  auto all = Headers(name);
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Reply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const std::string& line : header_lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (EqualFold(line.substr(0, colon), name)) out.emplace_back(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

namespace {

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  // libcurl takes any other count than the one it passed in as a write error and aborts the
  // transfer.
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* reply = static_cast<Reply*>(user);
  // libcurl passes one header line per call, not null-terminated, so the length must come from
  // size * n. The blank line that ends the header becomes empty below and is dropped.
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    reply->header_lines.clear();  // a new answer (after 100 Continue)
  } else if (!line.empty()) {
    reply->header_lines.push_back(line);
  }
  return size * n;
}

}  // namespace

Reply Do(const Call& call) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  // Replaces only the method word. Without it, setting POSTFIELDS below would turn the request
  // into a POST.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // An answer to HEAD may announce a Content-Length but carries no body; without NOBODY libcurl
  // would wait for one until the timeout.
  if (call.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (call.send_body || !call.body.empty()) {
    // libcurl keeps this pointer and doesn't copy the data, so call.body must stay unchanged until
    // the transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Stops libcurl from resolving "/../" and "/./" itself, so the server sees the path as the test
  // wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(curl);
  // After a failure status stays 0, though body and header_lines may hold what had arrived by
  // then.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  // The list is used by the handle during the transfer, so it can be freed only after
  // curl_easy_perform().
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

// Each early return leaves fd_ at -1, which ok(), Send() and ReadFor() take as not connected. Only
// the first address found is tried.
RawConn::RawConn(const std::string& addr, int receive_buffer) {
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0) return;
  fd_ = socket(res->ai_family, SOCK_STREAM, 0);
  // Before connecting, so that the window offered to the peer stays small.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd_);
    fd_ = -1;
  }
  freeaddrinfo(res);
}

RawConn::~RawConn() {
  if (fd_ >= 0) close(fd_);
}

RawConn::Sent RawConn::Send(std::string_view bytes, std::chrono::milliseconds stall) {
  if (fd_ < 0) return Sent::kFailed;
  size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    // The wait starts anew after each partial send, so stall limits the time without progress and
    // not the whole call. kBlocked can therefore follow a partial send.
    const int ready = poll(&p, 1, static_cast<int>(stall.count()));
    if (ready == 0) return Sent::kBlocked;
    if (ready < 0 || (p.revents & (POLLERR | POLLHUP))) return Sent::kFailed;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process. MSG_DONTWAIT keeps a large send from blocking past the poll; EAGAIN just polls
    // again.
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return Sent::kFailed;
    sent += static_cast<size_t>(n);
  }
  return Sent::kAll;
}

std::string RawConn::ReadFor(std::chrono::milliseconds timeout, std::string_view until) {
  std::string out;
  if (fd_ < 0) return out;
  // One fixed deadline covers all reads, so a peer that trickles bytes can't extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Searches everything read so far, since the marker may be split between two reads. The result
    // can run on past the marker.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// The timeout applies once to sending and again to reading, so a call can last longer than it.
std::string RawExchange(const std::string& addr, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConn c(addr);
  if (c.Send(bytes, timeout) != RawConn::Sent::kAll) return {};
  return c.ReadFor(timeout);
}

std::string UpgradeRequest(std::string_view extra_headers, std::string_view version) {
  // The last "\r\n" is the blank line that ends the header, so each line in extra_headers must
  // bring its own line end.
  return "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
         std::string(version) + "\r\n" + std::string(extra_headers) + "\r\n";
}

std::string ClientFrame(uint8_t b0, std::string_view payload, bool masked, int len_bytes) {
  std::string f(1, static_cast<char>(b0));
  const uint8_t mask_bit = masked ? 0x80 : 0;
  const size_t n = payload.size();
  if (len_bytes < 0) len_bytes = n < 126 ? 0 : n <= 0xFFFF ? 2 : 8;
  // Lengths up to 125 sit in this byte; 126 and 127 announce 2 or 8 more bytes, highest first. A
  // masked payload of 300 gives 0xFE 0x01 0x2C. With len_bytes forced to 2, a payload of 5 gives
  // 0xFE 0x00 0x05, a longer form than needed.
  f += static_cast<char>(mask_bit | (len_bytes == 0 ? n : len_bytes == 2 ? 126 : 127));
  for (int i = len_bytes - 1; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  // XOR with the key repeated every four bytes: 'H' (0x48) goes out as 0x5A in first place.
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

}  // namespace ostrel::httpd::testing
