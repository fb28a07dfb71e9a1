#include "server/internal/httpd/websocket_session.h"

#include <algorithm>

namespace ostrel::httpd {

namespace {

// How long the WebSocket closing handshake may take.
constexpr auto kWsCloseTimeout = std::chrono::seconds(5);

}  // namespace

WebSocketSession::~WebSocketSession() {
  if (!socket_closed_) impl_->Untrack(id_);
}

void WebSocketSession::Start(tcp::socket socket, http::request<http::string_body> req,
                             const WebSocketOptions& options) {
  beast::get_lowest_layer(ws_).socket() = std::move(socket);
  req_ = std::move(req);
  id_ = impl_->Track(weak_from_this());
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kWsCloseTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws_.set_option(t);
  ws_.read_message_max(options.read_limit);
  std::weak_ptr<WebSocketSession> weak = weak_from_this();
  ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::pong) return;
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      ++self->pongs_;
      self->cv_.notify_all();
    }
  });
  ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
    self->handshaking_ = false;
    if (ec) {
      self->End(ec);
    } else {
      self->DoRead();
    }
    if (!self->writing_) self->DoNext();
  });
}

Result<std::string> WebSocketSession::Read(const Context& ctx) {
  std::optional<std::string> msg;
  bool ok = WaitWithContext(ctx, mu_, cv_, [&] { return inbox_.has_value() || ended_; });
  {
    std::lock_guard lock(mu_);
    if (inbox_) {
      msg = std::move(inbox_);
      inbox_.reset();
    } else if (ended_) {
      return end_err_;
    }
  }
  if (!msg) return ok ? ErrWebSocketClosed() : ctx.Err();
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  return std::move(*msg);
}

void WebSocketSession::Send(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return;
  }
  Enqueue(Op{Op::kText, std::move(text), 0});
}

bool WebSocketSession::TrySend(std::shared_ptr<const std::string> text, size_t limit) {
  if (!Offer(std::move(text), limit)) return false;
  if (NeedsKick()) net::post(ws_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
  return true;
}

bool WebSocketSession::Offer(std::shared_ptr<const std::string> text, size_t limit) {
  if (Closed()) return false;
  size_t n = queued_.load();
  do {
    if (n >= limit) return false;
  } while (!queued_.compare_exchange_weak(n, n + 1));
  std::lock_guard lock(pending_mu_);
  pending_.push_back(std::move(text));
  return true;
}

void WebSocketSession::Kick() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
}

void WebSocketSession::Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  net::post(ws_.get_executor(), [self = shared_from_this(), handler = std::move(handler), options]() mutable {
    self->StartServing(std::move(handler), options);
  });
}

void WebSocketSession::RunBlocking(std::function<void()> work) {
  impl_->HandlerStarted();
  impl_->websocket_lane.Submit([impl = impl_, work = std::move(work)] {
    work();
    impl->HandlerFinished();
  });
}

Error WebSocketSession::Ping(const Context& ctx) {
  uint64_t before;
  {
    std::lock_guard lock(mu_);
    before = pongs_;
  }
  if (Error err = RunOp(ctx, Op{Op::kPing, {}, 0})) return err;
  if (!WaitWithContext(ctx, mu_, cv_, [&] { return pongs_ > before || ended_; })) return ctx.Err();
  std::lock_guard lock(mu_);
  if (pongs_ > before) return {};
  return end_err_;
}

void WebSocketSession::Close(uint16_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return;
    closing_ = true;
  }
  Enqueue(Op{Op::kClose, std::string(reason), code, std::make_shared<OpResult>()});
}

bool WebSocketSession::Closed() const {
  std::lock_guard lock(mu_);
  return closing_ || ended_;
}

void WebSocketSession::ForceClose() {
  net::post(ws_.get_executor(), [self = shared_from_this()] { self->End(net::error::operation_aborted); });
}

Error WebSocketSession::RunOp(const Context& ctx, Op op) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return ended_ ? end_err_ : Error::WithCauses("websocket: closing", {ErrWebSocketClosed()});
  }
  auto result = std::make_shared<OpResult>();
  op.result = result;
  Enqueue(std::move(op));
  if (!WaitWithContext(ctx, result->mu, result->cv, [&] { return result->done; })) {
    // A frame may be half written; the connection cannot go on.
    ForceClose();
    return ctx.Err();
  }
  std::lock_guard lock(result->mu);
  return result->err;
}

void WebSocketSession::Enqueue(Op op) {
  net::post(ws_.get_executor(), [self = shared_from_this(), op = std::move(op)]() mutable {
    if (op.kind == Op::kClose) self->PrepareClose();
    self->out_.push_back(std::move(op));
    if (!self->writing_) self->DoNext();
  });
}

void WebSocketSession::TakePending() {
  kick_scheduled_ = false;
  {
    std::lock_guard lock(pending_mu_);
    for (auto& text : pending_) out_.push_back(Op{Op::kShared, {}, 0, nullptr, std::move(text)});
    pending_.clear();
  }
  if (!writing_) DoNext();
}

void WebSocketSession::PrepareClose() {
  auto first = out_.begin() + (writing_ ? 1 : 0);
  auto dropped = std::remove_if(first, out_.end(), [](const Op& o) { return o.kind == Op::kShared; });
  size_t n = static_cast<size_t>(std::distance(dropped, out_.end()));
  out_.erase(dropped, out_.end());
  {
    std::lock_guard lock(pending_mu_);
    n += pending_.size();
    pending_.clear();
  }
  queued_.fetch_sub(n);
  close_timer_.expires_after(kWsCloseTimeout);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec && !self->close_started_) self->End(net::error::timed_out);
  });
}

void WebSocketSession::DoNext() {
  if (handshaking_ && !socket_closed_) return;
  if (out_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  Op& op = out_.front();
  if (socket_closed_) {
    Complete(net::error::not_connected);
    return;
  }
  auto self = shared_from_this();
  switch (op.kind) {
    case Op::kText:
      ws_.text(true);
      ws_.async_write(net::buffer(op.data), [self](beast::error_code ec, size_t) { self->Complete(ec); });
      break;
    case Op::kShared:
      ws_.text(true);
      ws_.async_write(net::buffer(*op.shared), [self](beast::error_code ec, size_t) { self->Complete(ec); });
      break;
    case Op::kPing: ws_.async_ping({}, [self](beast::error_code ec) { self->Complete(ec); }); break;
    case Op::kClose:
      close_started_ = true;
      ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(op.code), op.data),
                      [self](beast::error_code ec) {
                        self->End(ec ? ec : websocket::error::closed);
                        self->Complete(ec);
                      });
      break;
  }
}

void WebSocketSession::Complete(beast::error_code ec) {
  Op op = std::move(out_.front());
  out_.pop_front();
  if (op.kind == Op::kShared) queued_.fetch_sub(1);
  if (op.result) {
    std::lock_guard lock(op.result->mu);
    op.result->done = true;
    if (ec) op.result->err = Error::WithCauses("websocket: " + ec.message(), {ErrWebSocketClosed()});
    op.result->cv.notify_all();
  }
  DoNext();
}

void WebSocketSession::DoRead() {
  if (socket_closed_) return;
  ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) {
      self->End(ec);
      return;
    }
    std::string msg = beast::buffers_to_string(self->rbuf_.data());
    self->rbuf_.consume(self->rbuf_.size());
    if (self->serving_) {
      self->Deliver(std::move(msg));
      self->DoRead();
      return;
    }
    std::lock_guard lock(self->mu_);
    self->inbox_ = std::move(msg);  // the next read starts when this one is taken
    self->cv_.notify_all();
  });
}

void WebSocketSession::End(beast::error_code ec) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = true;
      end_err_ = Error::WithCauses("websocket: " + ec.message(), {ErrWebSocketClosed()});
    }
    cv_.notify_all();
  }
  close_timer_.cancel();
  first_timer_.cancel();
  ping_timer_.cancel();
  if (!socket_closed_) {
    socket_closed_ = true;
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    impl_->Untrack(id_);
  }
  if (serving_ && !end_reported_) {
    end_reported_ = true;
    if (auto h = handler_.lock()) h->OnEnd();
  }
  // Operations queued during the handshake fail now rather than never.
  if (handshaking_ && !writing_) DoNext();
}

void WebSocketSession::StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  serving_ = true;
  handler_ = std::move(handler);
  serve_ = options;
  std::optional<std::string> early;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    early = std::move(inbox_);
    inbox_.reset();
  }
  if (ended) {
    End(net::error::not_connected);  // reports the end once
    return;
  }
  if (serve_.first_message_timeout.count() > 0 && !early) {
    first_timer_.expires_after(serve_.first_message_timeout);
    first_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->first_seen_ || self->socket_closed_) return;
      if (auto h = self->handler_.lock()) h->OnFirstMessageTimeout();
    });
  }
  if (serve_.ping_interval.count() > 0) ArmPing();
  // A message read before serving began waits in the inbox, and no read is
  // in flight behind it.
  if (early) {
    Deliver(std::move(*early));
    DoRead();
  }
}

void WebSocketSession::Deliver(std::string msg) {
  first_seen_ = true;
  first_timer_.cancel();
  if (auto h = handler_.lock()) h->OnMessage(std::move(msg));
}

void WebSocketSession::ArmPing() {
  ping_timer_.expires_after(serve_.ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->socket_closed_) return;
    uint64_t before;
    {
      std::lock_guard lock(self->mu_);
      before = self->pongs_;
    }
    self->Enqueue(Op{Op::kPing, {}, 0});
    self->ping_timer_.expires_after(self->serve_.pong_timeout);
    self->ping_timer_.async_wait([self, before](beast::error_code ec2) {
      if (ec2 || self->socket_closed_) return;
      bool answered;
      {
        std::lock_guard lock(self->mu_);
        answered = self->pongs_ > before;
      }
      if (answered) {
        self->ArmPing();
      } else {
        self->Close(1000, "");
      }
    });
  });
}

std::vector<size_t> TrySendAll(const std::vector<WebSocket*>& conns, const std::shared_ptr<const std::string>& text,
                               size_t limit) {
  std::vector<size_t> refused;
  std::map<Server::Impl*, std::vector<std::shared_ptr<WebSocketSession>>> taken;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto* h = dynamic_cast<WebSocketHandle*>(conns[i]);
    if (h == nullptr) {
      if (!conns[i]->TrySend(text, limit)) refused.push_back(i);
    } else if (h->State()->Offer(text, limit)) {
      if (h->State()->NeedsKick()) taken[h->State()->Owner()].push_back(h->State());
    } else {
      refused.push_back(i);
    }
  }
  // The messages are queued in order above; one batch per IO thread moves
  // them onto the connections' strands, writing inline where a strand is free.
  for (auto& [impl, states] : taken) {
    const size_t batches = std::min(states.size(), static_cast<size_t>(std::max(1, impl->opts.io_threads)));
    const size_t per = (states.size() + batches - 1) / batches;
    for (size_t from = 0; from < states.size(); from += per) {
      auto first = states.begin() + static_cast<std::ptrdiff_t>(from);
      auto last = states.begin() + static_cast<std::ptrdiff_t>(std::min(states.size(), from + per));
      net::post(impl->ioc, [batch = std::vector<std::shared_ptr<WebSocketSession>>(first, last)] {
        for (const auto& s : batch) s->Kick();
      });
    }
  }
  return refused;
}

}  // namespace ostrel::httpd
