// The listener: binds the listening socket and accepts connections, backing
// off while the process is out of descriptors or memory.
#include <algorithm>

#include "core/pkg/runtime/text.h"
#include "server/internal/httpd/engine.h"
#include "server/internal/httpd/http_connection.h"

namespace ostrel::httpd {

// Keeps one accept pending: a completion starts the next one directly or through the retry timer,
// and the chain ends on shutdown, a closed acceptor or a lasting error. Each socket gets its own
// strand, so handlers run through it do not overlap.
void Server::Impl::DoAccept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ShuttingDown()) return;
    if (ec) {
      if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
      bool temporary = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec == net::error::connection_aborted || ec.value() == ENFILE;
      if (!temporary) {
        // Both fields are set under the mutex before the notify, so a waiter that holds mu sees
        // the error together with the flag.
        std::lock_guard lock(mu);
        serve_return = true;
        serve_err = Error::New("accept tcp: " + ec.message());
        cv.notify_all();
        return;
      }
      // Out of descriptors or memory: back off rather than spin.
      accept_delay = accept_delay.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(accept_delay * 2, std::chrono::milliseconds(1000));
      // The delay runs 5, 10, 20 and so on to 640 ms, then stays at 1000. The timer is kept in a
      // member because destroying it would cancel the wait.
      accept_retry = std::make_unique<net::steady_timer>(acceptor.get_executor(), accept_delay);
      accept_retry->async_wait([this](beast::error_code) { DoAccept(); });
      return;
    }
    // A successful accept ends the backoff, so the next shortage starts at 5 ms again.
    accept_delay = std::chrono::milliseconds(0);
    // Start queues a handler that holds shared_from_this, so the connection outlives this
    // temporary pointer.
    std::make_shared<HttpConnection>(this, std::move(sock))->Start();
    DoAccept();
  });
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  std::string addr = options.addr;
  auto fail = [&](std::string_view what, const std::string& reason) -> Error {
    return Error::New("listen tcp " + addr + ": " + std::string(what) + reason);
  };
  auto hp = SplitHostPort(addr);
  if (!hp.ok()) return Error::Wrap("listen tcp " + addr, hp.error());
  auto [host, port_text] = *hp;
  auto port = ParseInt64(port_text);
  // The range is checked before the casts to uint16_t, where 65536 would wrap to 0. Port 0 passes,
  // and the system then picks a free port.
  if (!port.ok() || *port < 0 || *port > 65535) return fail("", "invalid port " + Quote(port_text));

  auto impl = std::make_unique<Impl>(std::move(options));
  tcp::endpoint ep;
  bool dual_stack = false;
  beast::error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<uint16_t>(*port));
    dual_stack = true;
  } else {
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, static_cast<uint16_t>(*port));
    } else {
      tcp::resolver resolver(impl->ioc);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("", "lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
  }
  bool in_use = false;  // of the last bind tried
  // Returns an empty string on success, else the failed step and its reason. Closing first gives a
  // second call a fresh socket.
  auto open_bind = [&](const tcp::endpoint& e, bool v6_dual) -> std::string {
    beast::error_code e2;
    in_use = false;
    impl->acceptor.close(e2);
    impl->acceptor.open(e.protocol(), e2);
    if (e2) return "socket: " + e2.message();
    impl->acceptor.set_option(net::socket_base::reuse_address(true), e2);
    // Has to be set before bind; with it off, the IPv6 socket takes IPv4 clients too.
    if (v6_dual) impl->acceptor.set_option(net::ip::v6_only(false), e2);
    impl->acceptor.bind(e, e2);
    in_use = e2 == net::error::address_in_use;
    if (e2) return "bind: " + e2.message();
    impl->acceptor.listen(net::socket_base::max_listen_connections, e2);
    if (e2) return "listen: " + e2.message();
    return "";
  };
  std::string err = open_bind(ep, dual_stack);
  if (!err.empty() && dual_stack) {
    // No IPv6 on this host: all IPv4 addresses instead.
    err = open_bind(tcp::endpoint(net::ip::address_v4::any(), static_cast<uint16_t>(*port)), false);
  }
  if (in_use) return Error::WithCauses("listen tcp " + addr + ": " + err, {ErrAddressInUse()});
  if (!err.empty()) return fail("", err);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace ostrel::httpd
