// The event stream: the one place the client speaks WebSocket (Beast). Kept
// in its own file because Beast is slow to compile.
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <optional>
#include <string_view>

#include "core/pkg/sdk/client.h"

namespace ostrel::sdk {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMaxMessageBytes = 32768;
// Bounds the closing handshake, which a silent peer could otherwise stall.
constexpr auto kCloseTimeout = std::chrono::seconds(3);
constexpr std::string_view kAuthRefusedReason = "first frame authentication failed";

// Runs the io_context until the operation started by start completes.
template <typename Start>
beast::error_code Await(asio::io_context& ioc, Start&& start) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

std::string CloseText(const websocket::close_reason& cr) {
  const char* name = "";
  switch (cr.code) {
    case 1000: name = " (normal)"; break;
    case 1001: name = " (going away)"; break;
    case 1002: name = " (protocol error)"; break;
    case 1003: name = " (unsupported data)"; break;
    case 1007: name = " (invalid payload data)"; break;
    case 1008: name = " (policy violation)"; break;
    case 1009: name = " (message too big)"; break;
    case 1011: name = " (internal server error)"; break;
    default: break;
  }
  std::string text = fmt::format("websocket: close {}{}", cr.code, name);
  if (!cr.reason.empty()) text += ": " + std::string(cr.reason.data(), cr.reason.size());
  return text;
}

bool IsIpLiteral(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection of the stream, over a plain or a TLS socket.
template <typename Ws>
class StreamSession {
 public:
  StreamSession(asio::io_context& ioc, Ws& ws, const Context& ctx) : ioc_(ioc), ws_(ws), ctx_(ctx), timer_(ioc) {}

  Error Run(const std::string& host, const std::string& port, const std::string& host_header, const std::string& target,
            const std::string& token, const StreamHandler& handler, const std::function<void()>& on_open) {
    // A deadline does not fire the context's cancel hooks, so a timer stands in.
    if (auto deadline = ctx_.Deadline()) {
      timer_.expires_at(*deadline);
      timer_.async_wait([this](beast::error_code ec) {
        if (!ec) Interrupt();
      });
    }
    auto hook = ctx_.OnCancel([this] { asio::post(ioc_, [this] { Interrupt(); }); });

    Error result;
    if (Error err = Dial(host, port, host_header, target)) {
      result = Error::Wrap("dialing websocket", ctx_.Err() ? ctx_.Err() : err);
    } else {
      result = ReadLoop(token, handler, on_open);
      CloseNormally();
    }
    hook.reset();
    timer_.cancel();
    ioc_.restart();
    ioc_.run();  // finishes whatever the interruption started
    return result;
  }

 private:
  enum class Phase { kDialing, kWriting, kReading, kDone };

  // Called on the io thread when the context ends.
  void Interrupt() {
    switch (phase_) {
      case Phase::kDialing:
        resolver_.cancel();
        beast::get_lowest_layer(ws_).cancel();
        break;
      case Phase::kReading:
        // Closing while a read is pending is allowed; the read then ends.
        StartClose();
        break;
      case Phase::kWriting:  // the loop checks the context after the write
      case Phase::kDone: break;
    }
  }

  void StartClose() {
    if (closing_ || !ws_.is_open()) return;
    closing_ = true;
    ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  void CloseNormally() {
    phase_ = Phase::kDone;
    if (closing_ || !ws_.is_open()) return;
    closing_ = true;
    Await(ioc_, [&](auto&& h) { ws_.async_close(websocket::close_code::normal, h); });
  }

  Error Dial(const std::string& host, const std::string& port, const std::string& host_header,
             const std::string& target) {
    tcp::resolver::results_type endpoints;
    beast::error_code ec = Await(ioc_, [&](auto&& h) {
      resolver_.async_resolve(host, port, [&, h](beast::error_code e, tcp::resolver::results_type r) mutable {
        endpoints = std::move(r);
        h(e);
      });
    });
    if (ec) return Error::New(fmt::format("dial tcp: lookup {}: {}", host, ec.message()));
    if (ctx_.Err()) return ctx_.Err();

    ec = Await(ioc_, [&](auto&& h) { beast::get_lowest_layer(ws_).async_connect(endpoints, h); });
    if (ec) return Error::New(fmt::format("dial tcp {}: connect: {}", host_header, ec.message()));
    if (ctx_.Err()) return ctx_.Err();

    if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      // SNI carries names only, never address literals.
      if (!IsIpLiteral(host) && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str()))
        return Error::New("tls: cannot set server name");
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(host));
      ec = Await(ioc_, [&](auto&& h) { tls.async_handshake(asio::ssl::stream_base::client, h); });
      if (ec) return Error::New("tls: " + ec.message());
      if (ctx_.Err()) return ctx_.Err();
    }

    ws_.read_message_max(kMaxMessageBytes);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      // The handshake carries no headers of our own: no agent, no Origin.
      req.erase(http::field::user_agent);
    }));
    websocket::response_type res;
    ec = Await(ioc_, [&](auto&& h) { ws_.async_handshake(res, host_header, target, h); });
    if (ec) {
      if (ec == websocket::error::upgrade_declined) {
        std::string text = fmt::format("websocket: bad handshake ({} {})", res.result_int(), res.reason());
        if (res.result() == http::status::unauthorized) return Error::WithCauses(std::move(text), {ErrUnauthorized()});
        return Error::New(std::move(text));
      }
      return Error::New("websocket: " + ec.message());
    }
    websocket::stream_base::timeout t{kCloseTimeout, websocket::stream_base::none(), false};
    ws_.set_option(t);
    return {};
  }

  Error ReadLoop(const std::string& token, const StreamHandler& handler, const std::function<void()>& on_open) {
    if (!token.empty()) {
      json::Writer w;
      w.BeginObject();
      w.Field("token", token).Field("type", "auth");
      w.EndObject();
      // A failed first frame is not reported here: the read below then fails.
      if (auto frame = std::move(w).Finish(); frame.ok()) {
        phase_ = Phase::kWriting;
        ws_.text(true);
        (void)Await(ioc_, [&](auto&& h) { ws_.async_write(asio::buffer(*frame), h); });
      }
    }
    bool opened = false;  // outlives the read below, which runs the callback
    if (on_open) {
      // The server reads frames in order and answers a refused sign-in frame
      // by closing, so a pong to a ping sent after it means signed in.
      ws_.control_callback([&opened, &on_open](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::pong && !opened) {
          opened = true;
          on_open();
        }
      });
      phase_ = Phase::kWriting;
      (void)Await(ioc_, [&](auto&& h) { ws_.async_ping({}, h); });
    }
    Error result = ReadMessages(handler);
    ws_.control_callback();
    return result;
  }

  Error ReadMessages(const StreamHandler& handler) {
    beast::flat_buffer buffer;
    for (;;) {
      if (Error err = ctx_.Err()) return err;
      phase_ = Phase::kReading;
      buffer.clear();
      beast::error_code ec = Await(ioc_, [&](auto&& h) { ws_.async_read(buffer, h); });
      phase_ = Phase::kDone;
      if (Error err = ctx_.Err()) return err;
      if (ec) {
        if (ec == websocket::error::closed) {
          const auto& reason = ws_.reason();
          // The server's answer to a first frame whose token it refused,
          // typically one that expired.
          if (reason.code == websocket::close_code::policy_error &&
              std::string_view(reason.reason.data(), reason.reason.size()) == kAuthRefusedReason)
            return Error::WithCauses(CloseText(reason), {ErrUnauthorized()});
          return Error::New(CloseText(reason));
        }
        if (ec == websocket::error::message_too_big) return Error::New("websocket: read limit exceeded");
        return Error::New("websocket: read: " + ec.message());
      }
      if (handler) {
        auto data = buffer.cdata();
        handler(std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
    }
  }

  asio::io_context& ioc_;
  Ws& ws_;
  const Context& ctx_;
  asio::steady_timer timer_;
  tcp::resolver resolver_{ioc_};
  Phase phase_ = Phase::kDialing;
  bool closing_ = false;
};

}  // namespace

Error Client::StreamEvents(const Context& ctx, const StreamHandler& handler) { return StreamEvents(ctx, handler, {}); }

Error Client::StreamEvents(const Context& ctx, const StreamHandler& handler, const std::function<void()>& on_open) {
  const bool secure = base_.scheme == "https";
  std::string token;
  int64_t seq = 0;
  {
    std::shared_lock lock(mu_);
    token = access_token_;
    seq = last_seq_;
  }
  const std::string host = base_.Hostname();
  std::string port = base_.Port();
  if (port.empty()) port = secure ? "443" : "80";
  const std::string target = fmt::format("/ws?resume_seq={}", seq);

  Error result;
  try {
    asio::io_context ioc;
    if (!secure) {
      websocket::stream<beast::tcp_stream> ws(ioc);
      StreamSession session(ioc, ws, ctx);
      result = session.Run(host, port, base_.host, target, token, handler, on_open);
    } else {
      asio::ssl::context tls(asio::ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
      tls.set_default_verify_paths();  // honours SSL_CERT_FILE and SSL_CERT_DIR
      websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
      StreamSession session(ioc, ws, ctx);
      result = session.Run(host, port, base_.host, target, token, handler, on_open);
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("websocket: ") + e.what());
  }

  // A refused token is renewed here, once, so that the caller's next attempt
  // presents a fresh one instead of the expired token for ever. A failed
  // renewal leaves the stream's own error to report.
  if (result.Is(ErrUnauthorized()) && !token.empty() && !ctx.Err()) {
    bool can_refresh = false;
    {
      std::shared_lock lock(mu_);
      can_refresh = !refresh_token_.empty();
    }
    if (can_refresh) (void)RefreshTokensInternal(ctx, token);
  }
  return result;
}

}  // namespace ostrel::sdk
