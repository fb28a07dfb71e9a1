#include "server/internal/httpd/websocket_session.h"

#include <algorithm>
#include <array>

namespace ostrel::httpd {

namespace {

// How long the WebSocket closing handshake may take.
constexpr auto kWsCloseTimeout = std::chrono::seconds(5);

// One gathered write takes at most this much of the queue; 32 frames are
// 64 buffers, what one writev takes.
constexpr size_t kMaxBatchFrames = 32;
constexpr size_t kMaxBatchBytes = 256 * 1024;

Error ClosedError(std::string_view why) {
  return Error::WithCauses("websocket: " + std::string(why), {ErrWebSocketClosed()});
}

}  // namespace

WebSocketSession::~WebSocketSession() {
  if (!socket_closed_) impl_->Untrack(id_);
}

void WebSocketSession::Start(tcp::socket socket, std::string accept_key, std::string leftover,
                             const WebSocketOptions& options) {
  sock_ = std::move(socket);
  id_ = impl_->Track(weak_from_this());
  decoder_.emplace(options.read_limit);
  beast::error_code ignored;
  // Reads take what is there and return (OnReadable); asynchronous
  // operations are unaffected.
  sock_.non_blocking(true, ignored);
  auto answer = std::make_shared<std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key + "\r\n\r\n");
  net::async_write(sock_, net::buffer(*answer),
                   [self = shared_from_this(), answer, early = std::move(leftover)](beast::error_code ec, size_t) {
                     self->handshaking_ = false;
                     if (ec) {
                       self->End(ec.message());
                       return;
                     }
                     if (self->Process(early)) self->DoRead();
                     self->Flush();
                   });
}

Result<std::string> WebSocketSession::Read(const Context& ctx) {
  // After a close, no message is taken in: the read ends with the session.
  bool ok = WaitWithContext(ctx, mu_, cv_, [&] { return !inbox_.empty() || ended_; });
  std::string msg;
  {
    std::lock_guard lock(mu_);
    if (inbox_.empty()) {
      if (ended_) return end_err_;
      return ok ? ErrWebSocketClosed() : ctx.Err();
    }
    msg = std::move(inbox_.front());
    inbox_.pop_front();
  }
  net::post(sock_.get_executor(), [self = shared_from_this()] { self->DoRead(); });
  return msg;
}

Error WebSocketSession::Write(const Context& ctx, std::string_view text) {
  return RunOp(ctx, OutFrame::Own(WsOpcode::kText, std::string(text)));
}

void WebSocketSession::Send(std::string text) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return;
  }
  Enqueue(OutFrame::Own(WsOpcode::kText, std::move(text)));
}

bool WebSocketSession::TrySend(std::shared_ptr<const std::string> text, size_t limit) {
  if (!Offer(std::make_shared<const SharedFrame>(std::move(text)), limit)) return false;
  if (NeedsKick()) net::post(sock_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
  return true;
}

bool WebSocketSession::Offer(std::shared_ptr<const SharedFrame> frame, size_t limit) {
  if (Closed()) return false;
  size_t n = queued_.load();
  do {
    if (n >= limit) return false;
  } while (!queued_.compare_exchange_weak(n, n + 1));
  std::lock_guard lock(pending_mu_);
  pending_.push_back(std::move(frame));
  return true;
}

void WebSocketSession::Kick() {
  net::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->TakePending(); });
}

void WebSocketSession::Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  net::post(sock_.get_executor(), [self = shared_from_this(), handler = std::move(handler), options]() mutable {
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
  if (Error err = RunOp(ctx, OutFrame::Own(WsOpcode::kPing))) return err;
  if (!WaitWithContext(ctx, mu_, cv_, [&] { return pongs_ > before || ended_; })) return ctx.Err();
  std::lock_guard lock(mu_);
  if (pongs_ > before) return {};
  return end_err_;
}

void WebSocketSession::Close(uint16_t code, std::string_view reason) {
  if (!MarkClosing()) return;
  net::post(sock_.get_executor(),
            [self = shared_from_this(), code, reason = std::string(reason)] { self->StartClose(code, reason); });
}

bool WebSocketSession::Closed() const {
  std::lock_guard lock(mu_);
  return closing_ || ended_;
}

void WebSocketSession::ForceClose() {
  net::post(sock_.get_executor(), [self = shared_from_this()] { self->End("closed by the server"); });
}

bool WebSocketSession::MarkClosing() {
  std::lock_guard lock(mu_);
  if (closing_ || ended_) return false;
  closing_ = true;
  cv_.notify_all();
  return true;
}

Error WebSocketSession::RunOp(const Context& ctx, OutFrame frame) {
  {
    std::lock_guard lock(mu_);
    if (closing_ || ended_) return ended_ ? end_err_ : ClosedError("closing");
  }
  auto result = std::make_shared<OpResult>();
  frame.result = result;
  Enqueue(std::move(frame));
  if (!WaitWithContext(ctx, result->mu, result->cv, [&] { return result->done; })) {
    // A frame may be half written; the connection cannot go on.
    ForceClose();
    return ctx.Err();
  }
  std::lock_guard lock(result->mu);
  return result->err;
}

void WebSocketSession::Enqueue(OutFrame frame) {
  net::post(sock_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->Push(std::move(frame));
    self->Flush();
  });
}

void WebSocketSession::Push(OutFrame frame) {
  if (close_queued_ || socket_closed_) {
    Finish(frame, net::error::not_connected);
    return;
  }
  out_.push_back(std::move(frame));
}

void WebSocketSession::TakePending() {
  kick_scheduled_ = false;
  {
    std::lock_guard lock(pending_mu_);
    for (auto& frame : pending_) Push(OutFrame{std::move(frame)});
    pending_.clear();
  }
  Flush();
}

void WebSocketSession::StartClose(uint16_t code, std::string_view reason) {
  if (close_queued_ || socket_closed_) return;
  close_queued_ = true;
  DropShared();
  // Code 0: the peer's close carried none, and neither does the answer.
  OutFrame close = OutFrame::Own(WsOpcode::kClose, code != 0 ? WsClosePayload(code, reason) : std::string());
  close.close = true;
  out_.push_back(std::move(close));
  first_timer_.cancel();
  ping_timer_.cancel();
  close_timer_.expires_after(kWsCloseTimeout);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->End("the closing handshake timed out");
  });
  Flush();
  DoRead();  // reading may have paused for Read, which fails from now on
}

void WebSocketSession::DropShared() {
  auto first = out_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
  auto dropped = std::remove_if(first, out_.end(), [](const OutFrame& f) { return f.shared != nullptr; });
  size_t n = static_cast<size_t>(std::distance(dropped, out_.end()));
  out_.erase(dropped, out_.end());
  {
    std::lock_guard lock(pending_mu_);
    n += pending_.size();
    pending_.clear();
  }
  queued_.fetch_sub(n);
}

void WebSocketSession::Flush() {
  while (!handshaking_ && !socket_closed_ && in_flight_ == 0 && !out_.empty()) {
    const size_t bytes = GatherBatch();
    // Most batches fit the socket's buffer: written at once, they need no
    // completion to be scheduled.
    beast::error_code ec;
    size_t n = sock_.write_some(write_buffers_, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == bytes) {
      if (!Written(ec)) return;
      continue;
    }
    SkipWritten(n);
    net::async_write(sock_, write_buffers_, [self = shared_from_this()](beast::error_code ec2, size_t) {
      if (self->Written(ec2)) self->Flush();
    });
    return;
  }
}

size_t WebSocketSession::GatherBatch() {
  write_buffers_.clear();
  size_t bytes = 0;
  for (const OutFrame& f : out_) {
    if (in_flight_ == kMaxBatchFrames || bytes >= kMaxBatchBytes) break;
    const WsFrameHeader& header = f.shared ? f.shared->header : f.header;
    const std::string& payload = f.shared ? *f.shared->text : f.payload;
    write_buffers_.emplace_back(header.data(), header.size());
    if (!payload.empty()) write_buffers_.emplace_back(payload.data(), payload.size());
    bytes += header.size() + payload.size();
    ++in_flight_;
  }
  return bytes;
}

void WebSocketSession::SkipWritten(size_t n) {
  size_t whole = 0;
  while (n >= write_buffers_[whole].size()) n -= write_buffers_[whole++].size();
  write_buffers_.erase(write_buffers_.begin(), write_buffers_.begin() + static_cast<std::ptrdiff_t>(whole));
  write_buffers_.front() += n;
}

bool WebSocketSession::Written(beast::error_code ec) {
  bool close_now_sent = false;
  for (; in_flight_ > 0; --in_flight_) {
    OutFrame& f = out_.front();
    close_now_sent |= f.close && !ec;
    Finish(f, ec);
    out_.pop_front();
  }
  if (ec) {
    End(ec.message());
    return false;
  }
  if (close_now_sent) {
    close_sent_ = true;
    if (peer_closed_) {
      End("closed");
      return false;
    }
    // Our side is done: the peer sees the end of the stream after the close
    // frame, and its answer is still read.
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  return true;
}

void WebSocketSession::Finish(OutFrame& frame, beast::error_code ec) {
  if (frame.shared) queued_.fetch_sub(1);
  if (!frame.result) return;
  std::lock_guard lock(frame.result->mu);
  frame.result->done = true;
  if (ec) frame.result->err = ClosedError(ec.message());
  frame.result->cv.notify_all();
}

void WebSocketSession::DoRead() {
  if (handshaking_ || socket_closed_ || reading_) return;
  if (!serving_ && !close_queued_) {
    // Read takes one message at a time; the peer waits meanwhile.
    std::lock_guard lock(mu_);
    if (!inbox_.empty()) return;
  }
  reading_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->reading_ = false;
    if (ec) {
      self->End(ec.message());
      return;
    }
    self->OnReadable();
  });
}

void WebSocketSession::OnReadable() {
  if (socket_closed_) return;
  // Read only once bytes are there, into the IO thread's buffer: an idle
  // connection holds no buffer of its own.
  thread_local std::array<char, 65536> buf;
  beast::error_code ec;
  const size_t n = sock_.read_some(net::buffer(buf), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    DoRead();
    return;
  }
  if (ec) {
    End(ec == net::error::eof ? "the peer left" : ec.message());
    return;
  }
  if (Process(std::string_view(buf.data(), n))) DoRead();
}

bool WebSocketSession::Process(std::string_view bytes) {
  std::vector<WsEvent> events;
  const WsFault fault = decoder_->Feed(bytes, events);
  for (WsEvent& ev : events) {
    HandleEvent(ev);
    if (socket_closed_) return false;
  }
  if (fault) {
    MarkClosing();
    StartClose(fault.code, fault.reason);
  }
  return !socket_closed_;
}

void WebSocketSession::HandleEvent(WsEvent& ev) {
  switch (ev.kind) {
    case WsEvent::Kind::kMessage:
      if (!close_queued_) Deliver(std::move(ev.payload));
      break;
    case WsEvent::Kind::kPing:
      if (!close_queued_) {
        Push(OutFrame::Own(WsOpcode::kPong, std::move(ev.payload)));
        Flush();
      }
      break;
    case WsEvent::Kind::kPong: {
      std::lock_guard lock(mu_);
      ++pongs_;
      cv_.notify_all();
      break;
    }
    case WsEvent::Kind::kClose: OnPeerClose(ev.code); break;
  }
}

void WebSocketSession::OnPeerClose(uint16_t code) {
  peer_closed_ = true;
  if (close_sent_) {
    End("closed");
    return;
  }
  // Ours is queued already: the session ends once it is written.
  if (close_queued_) return;
  MarkClosing();
  StartClose(code == kWsCloseNoStatus ? 0 : code, "");
}

void WebSocketSession::Deliver(std::string msg) {
  if (!serving_) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(msg));
    cv_.notify_all();
    return;
  }
  first_seen_ = true;
  first_timer_.cancel();
  if (auto h = handler_.lock()) h->OnMessage(std::move(msg));
}

void WebSocketSession::End(std::string_view why) {
  {
    std::lock_guard lock(mu_);
    if (!ended_) {
      ended_ = true;
      end_err_ = ClosedError(why);
    }
    cv_.notify_all();
  }
  close_timer_.cancel();
  first_timer_.cancel();
  ping_timer_.cancel();
  if (!socket_closed_) {
    socket_closed_ = true;
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    impl_->Untrack(id_);
  }
  // What is not being written never will be; its waiters learn it now.
  while (out_.size() > in_flight_) {
    Finish(out_.back(), net::error::not_connected);
    out_.pop_back();
  }
  DropShared();
  if (serving_ && !end_reported_) {
    end_reported_ = true;
    if (auto h = handler_.lock()) h->OnEnd();
  }
}

void WebSocketSession::StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  serving_ = true;
  handler_ = std::move(handler);
  serve_ = options;
  std::deque<std::string> early;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    early.swap(inbox_);
  }
  if (ended) {
    End("not connected");  // reports the end once
    return;
  }
  if (serve_.first_message_timeout.count() > 0 && early.empty() && !close_queued_) {
    first_timer_.expires_after(serve_.first_message_timeout);
    first_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->first_seen_ || self->socket_closed_) return;
      if (auto h = self->handler_.lock()) h->OnFirstMessageTimeout();
    });
  }
  if (serve_.ping_interval.count() > 0 && !close_queued_) ArmPing();
  for (std::string& msg : early) {
    if (close_queued_ || socket_closed_) break;
    Deliver(std::move(msg));
  }
  // Reading may have paused for messages that waited for a Read.
  DoRead();
}

void WebSocketSession::ArmPing() {
  ping_timer_.expires_after(serve_.ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->socket_closed_ || self->close_queued_) return;
    uint64_t before;
    {
      std::lock_guard lock(self->mu_);
      before = self->pongs_;
    }
    self->Push(OutFrame::Own(WsOpcode::kPing));
    self->Flush();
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
  // Framed once: every session queues the same header and text.
  auto frame = std::make_shared<const SharedFrame>(text);
  std::map<Server::Impl*, std::vector<std::shared_ptr<WebSocketSession>>> taken;
  for (size_t i = 0; i < conns.size(); ++i) {
    auto* h = dynamic_cast<WebSocketHandle*>(conns[i]);
    if (h == nullptr) {
      if (!conns[i]->TrySend(text, limit)) refused.push_back(i);
    } else if (h->State()->Offer(frame, limit)) {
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
