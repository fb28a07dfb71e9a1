/*
 * Serves scripted HTTP or HTTPS replies on a loopback socket. The constructor binds, learns its
 * port and starts one thread, which takes connections one after another; for each it reads a
 * single request, records it, asks the test's handler, then answers, closes or resets. The list of
 * requests is shared with the test's thread under a mutex, while the other fields are set before
 * the thread starts. Destruction signals an eventfd and joins the thread before releasing what it
 * uses.
 */
#include "server/internal/checkers/testing/device_test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/testing/web_test_certs.h"

namespace ostrel::checkers::testing {

namespace {

constexpr int kIoTimeoutMs = 5000;

// Plain or TLS reads and writes on one accepted socket.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Frees the TLS state only: the descriptor stays with HandleConnection, which closes it on each
  // of its paths.
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool WaitReadable() const {
    // Bytes already decrypted sit inside the SSL object, where poll cannot see them. A 5000-byte
    // record read into a 4096-byte buffer leaves 904 there, and polling for them could wait out
    // the timeout.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kIoTimeoutMs) == 1;
  }
  ssize_t Read(char* buf, size_t n) {
    if (!WaitReadable()) return -1;
    if (ssl_ == nullptr) return ::recv(fd_, buf, n, 0);
    const int r = SSL_read(ssl_, buf, static_cast<int>(n));
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE, which by
      // default ends the process.
      const ssize_t w = ssl_ == nullptr ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                                        : SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

void ResetAndClose(int fd) {
  // Linger on with a zero timeout makes close discard unsent data and send a reset instead of an
  // orderly end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// One request off the connection; nullopt when the peer went away first.
std::optional<DeviceRequest> ReadRequest(Conn& c) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = c.Read(buf, sizeof buf);
    if (n <= 0 || data.size() > (1 << 20)) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  DeviceRequest req;
  std::string_view head(data.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // For "GET /rest HTTP/1.1" the spaces are at 3 and 9, so the method is the first 3 characters
  // and the target the 5 starting at 4.
  const size_t sp1 = first.find(' ');
  const size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  while (line_end != std::string_view::npos && line_end < head.size()) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                             std::string(TrimSpace(line.substr(colon + 1))));
  }
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::stoul(*cl);
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    const ssize_t n = c.Read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return req;
}

std::string Serialize(const DeviceReply& reply) {
  std::string out = "HTTP/1.1 " + HttpStatusText(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + reply.body;
}

}  // namespace

std::optional<std::string> DeviceRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (EqualFold(n, name)) return v;
  return std::nullopt;
}

FakeDevice::FakeDevice(Handler handler, Options options) : handler_(std::move(handler)), options_(options) {
  if (options_.tls) {
    static const TestCert cert = MakeCert({.common_name = "device.test", .ip_addresses = {"127.0.0.1"}});
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    ssl_ctx_ = ctx;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (options_.ipv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port in ss is still zero, so bind lets the kernel choose one; getsockname then writes the
  // chosen port back into ss.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
  }
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  // The join waits for a connection in progress to finish; closing the descriptors earlier would
  // pull them from under the thread's poll.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<DeviceRequest> FakeDevice::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeDevice::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // The stop signal is looked at before the listener, so connections still queued at destruction
    // are not served.
    if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) HandleConnection(fd);
  }
}

void FakeDevice::HandleConnection(int fd) {
  if (options_.reset_in_handshake) {
    // Wait for the client's first bytes (its hello), so the reset lands
    // while it is still setting up, never after a request.
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, kIoTimeoutMs);
    ResetAndClose(fd);
    return;
  }
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // SSL_accept reads the socket without WaitReadable, so this receive timeout of 5 s keeps a
    // silent client from holding the only serving thread.
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Conn conn(fd, ssl);
  std::optional<DeviceRequest> req = ReadRequest(conn);
  if (!req) {
    ::close(fd);
    return;
  }
  {
    // Recorded before the handler runs, so a client that has its answer finds the request in
    // Requests(). The lock is released first, which lets the handler call Requests() itself.
    std::lock_guard lock(mu_);
    requests_.push_back(*req);
  }
  const DeviceReply reply = handler_(*req);
  switch (reply.action) {
    // Returns at once because the descriptor is already closed; a second close could hit one that
    // another thread has since been given.
    case DeviceReply::Action::kReset: ResetAndClose(fd); return;
    case DeviceReply::Action::kClose: ::shutdown(fd, SHUT_RDWR); break;
    case DeviceReply::Action::kAnswer: (void)conn.Write(Serialize(reply)); break;
  }
  ::close(fd);
}

}  // namespace ostrel::checkers::testing
