#include "server/internal/httpd/http_connection.h"

#include <algorithm>

#include "core/pkg/runtime/text.h"
#include "core/pkg/runtime/time.h"
#include "server/internal/httpd/websocket_session.h"
#include "server/internal/httpd/ws_handshake.h"

namespace ostrel::httpd {

namespace {

// How long a closing connection keeps draining what the peer still sends,
// so that closing with unread input does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);

// How far past the header limit the parser may read before the exact
// size is checked.
constexpr size_t kHeaderLimitSlack = 4096;

// A request the peer sent wrongly (a bad chunk size, say), as opposed to the
// connection failing or ending early: it gets a 400 before the close.
bool IsMalformedMessage(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message && ec != http::error::end_of_stream && ec != http::error::need_more &&
         ec != http::error::body_limit;
}

bool ValidPath(std::string_view raw_path, std::string_view path) {
  // Routing and the CSRF exemptions compare this one decoded text; forms
  // that other software may resolve differently are refused outright.
  if (path.empty() || path[0] != '/') return false;
  std::string lower = ToLower(raw_path);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos) return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "." || seg == "..") return false;
    i = slash + 1;
  }
  return true;
}

Response RefusalAnswer(const WsHandshakeAnswer& answer) {
  const bool version = answer.status == 426;
  Response resp = Response::Text(
      answer.status, std::string(version ? "426 Upgrade Required" : "400 Bad Request") + ": " + answer.refusal);
  if (version) resp.headers.Set("Sec-WebSocket-Version", "13");
  return resp;
}

}  // namespace

HttpConnection::HttpConnection(Server::Impl* impl, tcp::socket sock) : impl_(impl), stream_(std::move(sock)) {
  beast::error_code ec;
  auto ep = stream_.socket().remote_endpoint(ec);
  remote_ = ec ? "" : EndpointText(ep);
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

HttpConnection::~HttpConnection() {
  if (!closed_ && !handed_off_) impl_->Untrack(id_);
  if (parser_) Wipe(parser_->get().body());  // a request refused before Dispatch took it
  Cleanse(scratch_, sizeof scratch_);        // what Linger drained of a body not read
}

void HttpConnection::Start() {
  id_ = impl_->Track(weak_from_this());
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(true); });
}

void HttpConnection::OnShutdown() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->state_ == State::kIdle) self->CloseNow();
    if (self->state_ == State::kHolding) self->hold_->cancel();  // answered now
  });
}

void HttpConnection::ForceClose() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

Result<std::shared_ptr<WebSocket>> HttpConnection::Accept(const WebSocketOptions& options) {
  // The strand leaves the request alone while the handler runs.
  WsHandshakeAnswer answer = AnswerWsUpgrade(WsUpgradeRequestOf(parser_->get()));
  if (answer.status != 101) {
    upgrade_refusal_ = RefusalAnswer(answer);
    return Error::New("websocket: " + answer.refusal);
  }
  // The handler thread does not wait for the handshake: the socket moves
  // over on the strand, and whatever the handler queues meanwhile waits
  // there for the upgrade to be answered.
  auto ws = std::make_shared<WebSocketSession>(impl_, stream_.get_executor(), remote_);
  net::post(stream_.get_executor(),
            [self = shared_from_this(), ws, options, accept = std::move(answer.accept)]() mutable {
              if (self->closed_) {
                ws->Abandon();
                return;
              }
              self->handed_off_ = true;
              // The WebSocket now counts as the open connection.
              self->impl_->Untrack(self->id_);
              // Bytes read past the request are the client's first frames.
              ws->Start(self->stream_.release_socket(), std::move(accept),
                        beast::buffers_to_string(self->buffer_.data()), options);
            });
  return std::make_shared<WebSocket>(std::move(ws));
}

void HttpConnection::WaitForRequest(bool first) {
  if (closed_) return;
  state_ = State::kIdle;
  if (!first && impl_->ShuttingDown()) {
    CloseNow();
    return;
  }
  if (buffer_.size() > 0) {
    ReadHeader();
    return;
  }
  if (peer_done_) {
    // Nothing more will come, and no readiness will be signalled again
    // for an end already read: a read now would wait out the idle time.
    CloseNow();
    return;
  }
  stream_.expires_after(first ? impl_->opts.read_header_timeout : impl_->opts.idle_timeout);
  stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer_.commit(n);
    if (ec && n == 0) {
      self->CloseNow();
      return;
    }
    self->ReadHeader();
  });
}

void HttpConnection::ReadHeader() {
  state_ = State::kReading;
  start_ = SteadyClock::now();
  parser_.emplace();
  // The parser's own limit is loose (it counts the request line apart
  // and only refuses once that many bytes are waiting); the exact one is
  // checked on the header's size once it is read.
  parser_->header_limit(static_cast<uint32_t>(impl_->opts.max_header_bytes + kHeaderLimitSlack));
  parser_->body_limit(boost::none);
  stream_.expires_after(std::min(impl_->opts.read_header_timeout, impl_->opts.read_timeout));
  http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (ec == http::error::header_limit || (!ec && n > self->impl_->opts.max_header_bytes)) {
      self->WriteOwn(431, "431 Request Header Fields Too Large");
    } else if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
               ec == net::error::eof || ec == net::error::connection_reset) {
      self->CloseNow();
    } else if (ec) {
      self->WriteOwn(400, "400 Bad Request");
    } else {
      self->OnHeader();
    }
  });
}

void HttpConnection::OnHeader() {
  auto& h = parser_->get();
  version_ = h.version();
  head_ = h.method() == http::verb::head;
  if (impl_->ShuttingDown()) {
    WriteOwn(503, "503 Service Unavailable: server shutting down");
    return;
  }
  auto req = std::make_shared<Request>();
  req->method = std::string(h.method_string());
  req->target = std::string(h.target());
  std::string_view target = req->target;
  size_t q = target.find('?');
  req->raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req->raw_query = std::string(target.substr(q + 1));
  auto path = PercentDecode(req->raw_path);
  if (!path || !ValidPath(req->raw_path, *path)) {
    WriteOwn(400, "400 Bad Request");
    return;
  }
  req->path = std::move(*path);
  for (const auto& f : h) req->headers.Add(f.name_string(), f.value());
  req->host = std::string(h[http::field::host]);
  if (version_ >= 11 && !h.count(http::field::host)) {
    WriteOwn(400, "400 Bad Request: missing required Host header");
    return;
  }
  req->remote_addr = remote_;
  req_ = req;

  if (parser_->is_done()) {
    Dispatch(false, false);
    return;
  }
  auto length = parser_->content_length();
  if (length && *length > impl_->opts.max_body_bytes) {
    // Not read at all: the connection closes after the answer.
    Dispatch(true, true);
    return;
  }
  if (EqualFold(h[http::field::expect], "100-continue") && version_ >= 11) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(impl_->opts.write_timeout);
    net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->CloseNow();
        return;
      }
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void HttpConnection::ReadBody() {
  parser_->body_limit(impl_->opts.max_body_bytes);
  stream_.expires_at(start_ + impl_->opts.read_timeout);
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) {
      self->Dispatch(true, true);
    } else if (IsMalformedMessage(ec)) {
      self->WriteOwn(400, "400 Bad Request");
    } else if (ec) {
      self->CloseNow();
    } else {
      self->Dispatch(true, false);
    }
  });
}

void HttpConnection::Dispatch(bool has_body, bool truncated) {
  state_ = State::kHandling;
  stream_.expires_never();
  auto& msg = parser_->get();
  keep_alive_ = msg.keep_alive() && !truncated;
  // Handed over without a temporary: a short body is copied, not moved,
  // and a temporary would leave it on this thread's stack.
  if (truncated) {
    req_->SetBody(WipedString(), has_body, truncated);
  } else {
    req_->SetBody(std::move(msg.body()), has_body, truncated);
  }
  // Neither the part of a body cut short nor a short body stays in the
  // parser, nor the request's bytes in the buffer, whose room for them is
  // freed; bytes of a next request stay.
  Wipe(msg.body());
  buffer_.shrink_to_fit();
  req_->ctx = impl_->base_ctx.WithCancel();
  handler_ctx_ = req_->ctx;
  req_->SetUpgrader(this);
  // An upgrade hands the socket over, which no read may be pending on.
  if (!req_->IsWebSocketUpgrade() && !peer_done_) WatchPeer();
  impl_->HandlerStarted();
  WorkerPool& pool = impl_->opts.own_lane && impl_->opts.own_lane(*req_) ? impl_->own_lane : impl_->workers;
  pool.Submit([self = shared_from_this(), req = req_] { self->RunHandler(*req); });
  req_.reset();
}

void HttpConnection::WatchPeer() {
  watching_ = true;
  stream_.socket().async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->buffer_.commit(n);
    self->watching_ = false;
    if (n == 0 && ec && ec != net::error::operation_aborted) {
      self->peer_done_ = true;
      self->handler_ctx_.Cancel();
      // Nobody is left to read a held answer.
      if (self->state_ == State::kHolding) self->CloseNow();
    }
    if (auto next = std::exchange(self->after_watch_, nullptr)) next();
  });
}

void HttpConnection::AfterWatch(std::function<void()> next) {
  if (!watching_) {
    next();
    return;
  }
  after_watch_ = std::move(next);
  beast::error_code ec;
  stream_.socket().cancel(ec);
}

void HttpConnection::RunHandler(Request& req) {
  if (req.ctx.Done()) {
    // The peer has left or the server is being stopped: nobody waits for
    // this answer, so the work is not done at all.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
    impl_->HandlerFinished();
    return;
  }
  Response resp;
  try {
    resp = impl_->opts.handler(req);
  } catch (...) {
    // The router's recovery step normally answers first; this keeps a
    // handler installed without it from ending the process.
    resp = Response::Text(500, "internal server error");
  }
  req.ctx.Cancel();
  req.SetUpgrader(nullptr);
  if (req.WebSocketAccepted() || handed_off_) {
    impl_->HandlerFinished();
    return;
  }
  if (req.WebSocketFailed()) {
    resp = upgrade_refusal_ ? std::move(*upgrade_refusal_) : Response::Text(400, "400 Bad Request");
    if (impl_->opts.own_answer_headers) impl_->opts.own_answer_headers(resp.headers);
    resp.close = true;
  } else {
    // The answer's own headers win over those set before the handler ran.
    Headers preset;
    for (const auto& [name, value] : req.response_headers.All())
      if (!resp.headers.Has(name)) preset.Add(name, value);
    for (const auto& [name, value] : preset.All()) resp.headers.Add(name, value);
  }
  if (req.BodyWasTooLarge()) resp.close = true;
  net::post(stream_.get_executor(),
            [self = shared_from_this(), resp = std::move(resp)]() mutable { self->Answer(std::move(resp)); });
  impl_->HandlerFinished();
}

void HttpConnection::Answer(Response resp) {
  if (closed_) return;
  if (resp.hold_for <= std::chrono::milliseconds::zero() || peer_done_ || impl_->ShuttingDown()) {
    Write(std::move(resp));
    return;
  }
  state_ = State::kHolding;
  hold_.emplace(stream_.get_executor(), resp.hold_for);
  hold_->async_wait([self = shared_from_this(), resp = std::move(resp)](beast::error_code) mutable {
    // Ended by its time, by a stop (answered at once) or by a close.
    self->hold_.reset();
    self->Write(std::move(resp));
  });
}

void HttpConnection::WriteOwn(int status, std::string_view text) {
  Response resp = Response::Text(status, text);
  if (impl_->opts.own_answer_headers) impl_->opts.own_answer_headers(resp.headers);
  resp.close = true;
  Write(std::move(resp));
}

void HttpConnection::Write(Response resp) {
  if (closed_) return;
  state_ = State::kWriting;
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(version_ == 10 ? 10 : 11);
  res->result(static_cast<unsigned>(resp.status));
  for (const auto& [name, value] : resp.headers.All()) res->insert(name, value);
  if (!resp.headers.Has("Date")) res->set(http::field::date, FormatHttpDate(Time::Now().Unix()));
  if (!resp.body.empty() && !resp.headers.Has("Content-Type"))
    res->set(http::field::content_type, "text/plain; charset=utf-8");
  bool close = resp.close || !keep_alive_ || impl_->ShuttingDown();
  size_t length = resp.body.size();
  res->body() = std::move(resp.body);
  res->keep_alive(!close);
  res->prepare_payload();
  if (head_) {
    res->body().clear();
    res->content_length(length);
  }
  stream_.expires_after(impl_->opts.write_timeout);
  http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, size_t) {
    if (ec) {
      self->CloseNow();
      return;
    }
    self->AfterWatch([self, close] {
      if (close) {
        self->Linger();
      } else {
        self->WaitForRequest(false);
      }
    });
  });
}

void HttpConnection::Linger() {
  state_ = State::kClosed;
  if (peer_done_) {
    CloseNow();  // nothing is left to drain
    return;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    CloseNow();
    return;
  }
  linger_until_ = SteadyClock::now() + kLingerTime;
  Drain();
}

void HttpConnection::Drain() {
  stream_.expires_at(linger_until_);
  stream_.async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->CloseNow();
      return;
    }
    self->Drain();
  });
}

void HttpConnection::CloseNow() {
  if (closed_ || handed_off_) return;
  closed_ = true;
  state_ = State::kClosed;
  if (hold_) hold_->cancel();  // its handler lets the connection go
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  impl_->Untrack(id_);
}

}  // namespace ostrel::httpd
