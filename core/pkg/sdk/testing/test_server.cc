#include "core/pkg/sdk/testing/test_server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/text.h"

namespace ostrel::sdk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool TestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

namespace {

TestResponse WithContentType(int status, std::string content_type, std::string body) {
  TestResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

}  // namespace

TestResponse TestResponse::Json(int status, std::string body) {
  return WithContentType(status, "application/json", std::move(body));
}

TestResponse TestResponse::Text(int status, std::string body) {
  return WithContentType(status, "text/plain; charset=utf-8", std::move(body));
}

namespace {

template <typename Stream>
class BeastWsPeer : public WsPeer {
 public:
  explicit BeastWsPeer(Stream& s) : ws_(s) {}
  websocket::stream<Stream&>& ws() { return ws_; }

  Result<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
      return Error::New("websocket read: " + ec.message());
    }
    return beast::buffers_to_string(buf.data());
  }

  Error Write(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    if (ec) return Error::New("websocket write: " + ec.message());
    return {};
  }

  Error Close(uint16_t code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = std::string(reason);
    ws_.close(cr, ec);
    if (ec) return Error::New("websocket close: " + ec.message());
    return {};
  }

  int ClientCloseCode() const override { return close_code_; }

 private:
  websocket::stream<Stream&> ws_;
  int close_code_ = -1;
};

std::string RawResponseHead(const TestResponse& r, size_t length) {
  std::string reason = r.reason;
  if (reason.empty()) {
    std::string text = HttpStatusText(r.status);
    size_t blank = text.find(' ');
    reason = blank == std::string::npos ? "Status" : text.substr(blank + 1);
  }
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  if (r.declare_length) head += fmt::format("Content-Length: {}\r\n", length);
  if (!r.chunks.empty() || !r.declare_length) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

}  // namespace

struct TestServer::Impl {
  TestServerOptions options;
  asio::io_context ioc;  // only for the sockets' executor: all calls are blocking
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::ssl::context> tls;
  uint16_t port = 0;
  bool use_tls = false;
  std::thread accept_thread;

  std::mutex mu;  // guards the two fields below
  std::list<std::thread> threads;
  // Our own duplicates of the connections' descriptors: shutting one down
  // unblocks its connection, and its number cannot be reused while we hold it.
  std::list<int> open_fds;
  std::atomic<bool> stopping{false};

  void AcceptLoop();
  void Serve(tcp::socket socket);
  template <typename Stream>
  void ServeStream(Stream& stream, const std::string& sni);
};

TestServer::TestServer(TestServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->options.cert_file.empty()) {
    impl_->use_tls = true;
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] { impl_->AcceptLoop(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // No new threads start once the accept loop has ended.
  for (std::thread& t : impl_->threads) t.join();
}

uint16_t TestServer::Port() const { return impl_->port; }

std::string TestServer::Url(std::string_view host) const {
  return fmt::format("{}://{}:{}", impl_->use_tls ? "https" : "http", host, impl_->port);
}

void TestServer::Impl::AcceptLoop() {
  while (!stopping) {
    beast::error_code ec;
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      if (stopping) return;
      continue;
    }
    std::lock_guard lock(mu);
    int fd = ::dup(socket.native_handle());
    open_fds.push_back(fd);
    threads.emplace_back([this, fd, s = std::move(socket)]() mutable {
      try {
        Serve(std::move(s));
      } catch (const std::exception&) {
        // A test peer that fails mid-exchange just drops the connection.
      }
      std::lock_guard lock(mu);
      open_fds.remove(fd);
      ::close(fd);
    });
  }
}

void TestServer::Impl::Serve(tcp::socket socket) {
  if (!use_tls) {
    ServeStream(socket, "");
    return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  beast::error_code ec;
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  ServeStream(stream, name ? name : "");
  stream.shutdown(ec);
}

template <typename Stream>
void TestServer::Impl::ServeStream(Stream& stream, const std::string& sni) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    http::request<http::string_body> req = parser.release();

    TestRequest treq;
    treq.method = std::string(req.method_string());
    treq.target = std::string(req.target());
    for (const auto& f : req) treq.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    treq.body = req.body();
    treq.sni = sni;

    if (websocket::is_upgrade(req) && options.ws) {
      BeastWsPeer<Stream> peer(stream);
      peer.ws().set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "test-server"); }));
      peer.ws().accept(req, ec);
      if (ec) return;
      options.ws(peer, treq);
      return;
    }

    TestResponse res = options.http ? options.http(treq) : TestResponse::Text(404, "404 page not found\n");
    size_t length = res.body.size();
    if (!res.chunks.empty()) {
      length = 0;
      for (const auto& c : res.chunks) length += c.size();
    }
    asio::write(stream, asio::buffer(RawResponseHead(res, length)), ec);
    if (ec) return;
    if (res.chunks.empty()) {
      asio::write(stream, asio::buffer(res.body), ec);
      if (ec || !res.declare_length) return;
    } else {
      for (size_t i = 0; i < res.chunks.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(res.pause);
        if (stopping) return;
        asio::write(stream, asio::buffer(res.chunks[i]), ec);
        if (ec) return;
      }
      return;
    }
    if (!req.keep_alive()) return;
  }
}

Result<TestCertificates> MakeTestCertificates(const std::string& dir, const std::string& san) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  {
    std::ofstream ext(dir + "/ext.cnf");
    ext << "subjectAltName=" << san << "\n";
  }
  const std::string q = "'";
  const std::string cmds[] = {
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Ostrel-Test-CA"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
      " -keyout " +
          q + dir + "/ca.key" + q + " -out " + q + c.ca_file + q,
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test-server"
      " -keyout " +
          q + c.key_file + q + " -out " + q + dir + "/server.csr" + q,
      "openssl x509 -req -days 2 -in " + q + dir + "/server.csr" + q + " -CA " + q + c.ca_file + q + " -CAkey " + q +
          dir + "/ca.key" + q + " -CAcreateserial -extfile " + q + dir + "/ext.cnf" + q + " -out " + q + c.cert_file +
          q,
  };
  for (const std::string& cmd : cmds) {
    std::string quiet = cmd + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) return Error::New("openssl failed: " + cmd);
  }
  return c;
}

}  // namespace ostrel::sdk::testing
