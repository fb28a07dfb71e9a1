#include "server/internal/httpd/websocket_session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <random>

namespace ostrel::httpd {

namespace {

// How long the WebSocket closing handshake may take.
constexpr auto kWsCloseTimeout = std::chrono::seconds(5);

// One gathered write takes at most this much of the queue; 32 frames are
// 64 buffers, what one writev takes.
constexpr size_t kMaxBatchFrames = 32;
constexpr size_t kMaxBatchBytes = 256 * 1024;

// Why a peer that leaves what is queued for it unread is closed.
constexpr std::string_view kStalledReason = "slow consumer evicted";

// Our pings carry random bytes that a pong must echo to count: a peer that
// never reads cannot answer them, whatever pongs it sends unasked.
std::string PingPayload() {
  std::string p(8, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(p.data()), static_cast<int>(p.size())) != 1) {
    std::random_device rd;
    for (char& c : p) c = static_cast<char>(rd());
  }
  return p;
}

}  // namespace

// --- the handle ---------------------------------------------------------------

WebSocket::WebSocket(std::shared_ptr<WebSocketSession> session) : s_(std::move(session)) {}
WebSocket::~WebSocket() { s_->Close(1000, ""); }
void WebSocket::Send(std::string text) { s_->Send(std::move(text)); }
void WebSocket::Serve(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  s_->Serve(std::move(handler), options);
}
void WebSocket::RunBlocking(std::function<void()> work) { s_->RunBlocking(std::move(work)); }
void WebSocket::Close(uint16_t code, std::string_view reason) { s_->Close(code, reason); }
bool WebSocket::Closed() const { return s_->Closed(); }
const std::string& WebSocket::RemoteAddr() const { return s_->Remote(); }
size_t WebSocket::PeakQueuedBytes() const { return s_->PeakQueuedBytes(); }

bool WebSocket::TrySend(std::shared_ptr<const std::string> text, size_t limit) {
  if (!s_->Offer(std::make_shared<const SharedFrame>(std::move(text)), limit)) return false;
  if (s_->NeedsKick()) s_->Kick();
  return true;
}

std::vector<size_t> TrySendAll(const std::vector<WebSocket*>& conns, const std::shared_ptr<const std::string>& text,
                               size_t limit) {
  std::vector<size_t> refused;
  // Framed once: every session queues the same header and text.
  auto frame = std::make_shared<const SharedFrame>(text);
  std::map<Server::Impl*, std::vector<std::shared_ptr<WebSocketSession>>> taken;
  for (size_t i = 0; i < conns.size(); ++i) {
    const auto& s = conns[i]->s_;
    if (!s->Offer(frame, limit)) {
      refused.push_back(i);
    } else if (s->NeedsKick()) {
      taken[s->Owner()].push_back(s);
    }
  }
  // The messages are queued in order above; one batch per IO thread moves
  // them onto the connections' strands, writing inline where a strand is free.
  for (auto& [impl, sessions] : taken) {
    const size_t batches = std::min(sessions.size(), static_cast<size_t>(std::max(1, impl->opts.io_threads)));
    const size_t per = (sessions.size() + batches - 1) / batches;
    for (size_t from = 0; from < sessions.size(); from += per) {
      auto first = sessions.begin() + static_cast<std::ptrdiff_t>(from);
      auto last = sessions.begin() + static_cast<std::ptrdiff_t>(std::min(sessions.size(), from + per));
      net::post(impl->ioc, [batch = std::vector<std::shared_ptr<WebSocketSession>>(first, last)] {
        for (const auto& s : batch) s->Kick();
      });
    }
  }
  return refused;
}

// --- the session: any thread ---------------------------------------------------

WebSocketSession::~WebSocketSession() {
  if (id_ != 0) impl_->Untrack(id_);
}

void WebSocketSession::Send(std::string text) {
  if (Closed()) return;
  Enqueue(OutFrame::Own(WsOpcode::kText, std::move(text)));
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

void WebSocketSession::Close(uint16_t code, std::string_view reason) {
  if (!BeginClosing()) return;
  net::post(sock_.get_executor(),
            [self = shared_from_this(), code, reason = std::string(reason)] { self->QueueClose(code, reason); });
}

void WebSocketSession::ForceClose() {
  net::post(sock_.get_executor(), [self = shared_from_this()] { self->End(); });
}

bool WebSocketSession::BeginClosing() {
  Phase p = phase_.load();
  while (p < Phase::kClosing) {
    if (phase_.compare_exchange_weak(p, Phase::kClosing)) return true;
  }
  return false;
}

void WebSocketSession::Enqueue(OutFrame frame) {
  net::post(sock_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
    self->Push(std::move(frame));
    self->Flush();
  });
}

// --- the session: on the strand ----------------------------------------------

void WebSocketSession::Start(tcp::socket socket, std::string accept_key, std::string leftover,
                             const WebSocketOptions& options) {
  if (phase_ == Phase::kClosed) return;  // the socket closes as it goes
  sock_ = std::move(socket);
  id_ = impl_->Track(weak_from_this());
  options_ = options;
  decoder_.emplace(options.read_limit);
  leftover_ = std::move(leftover);
  beast::error_code ignored;
  // Reads take what is there and return (OnReadable); asynchronous
  // operations are unaffected.
  sock_.non_blocking(true, ignored);
  Phase handshake = Phase::kHandshake;
  phase_.compare_exchange_strong(handshake, Phase::kOpen);  // a close asked for meanwhile stays
  // The answer goes before whatever the handler queued meanwhile.
  OutFrame answer = OutFrame::Raw(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept_key + "\r\n\r\n");
  Count(answer);
  out_.push_front(std::move(answer));
  Flush();
}

void WebSocketSession::Push(OutFrame frame) {
  if (our_close_ != OurClose::kNone || phase_ == Phase::kClosed) {
    Finish(frame);
    return;
  }
  if (frame.header.Opcode() == WsOpcode::kPing) awaited_pong_ = frame.payload;
  Count(frame);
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

void WebSocketSession::CloseHere(uint16_t code, std::string_view reason) {
  BeginClosing();
  QueueClose(code, reason);
}

void WebSocketSession::QueueClose(uint16_t code, std::string_view reason) {
  if (our_close_ != OurClose::kNone || phase_ == Phase::kClosed) return;
  our_close_ = OurClose::kQueued;
  DropShared();
  if (pong_) {
    // The peer's last ping came before the close: it gets its answer.
    out_.push_back(std::move(*pong_));
    pong_.reset();
  }
  // Code 0: the peer's close carried none, and neither does the answer.
  OutFrame close = OutFrame::Own(WsOpcode::kClose, code != 0 ? WsClosePayload(code, reason) : std::string());
  Count(close);
  out_.push_back(std::move(close));
  first_timer_.cancel();
  ping_timer_.cancel();
  close_timer_.expires_after(kWsCloseTimeout);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->End();  // the closing handshake timed out
  });
  Flush();
  DoRead();  // reading may wait for Serve or the backlog; the peer's close is still read
}

void WebSocketSession::DropShared() {
  auto first = out_.begin() + static_cast<std::ptrdiff_t>(in_flight_);
  auto dropped = std::remove_if(first, out_.end(), [](const OutFrame& f) { return f.shared != nullptr; });
  size_t n = 0;
  for (auto it = dropped; it != out_.end(); ++it, ++n) Uncount(*it);
  out_.erase(dropped, out_.end());
  {
    std::lock_guard lock(pending_mu_);
    n += pending_.size();
    pending_.clear();
  }
  queued_.fetch_sub(n);
}

void WebSocketSession::Flush() {
  while (sock_.is_open() && in_flight_ == 0) {
    if (pong_) {
      // Between whole frames, ahead of what waits.
      out_.push_front(std::move(*pong_));
      pong_.reset();
    }
    if (out_.empty()) break;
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
    break;
  }
  // The peer read what held reading back.
  if (stalled_ && !Backlogged()) DoRead();
}

size_t WebSocketSession::GatherBatch() {
  write_buffers_.clear();
  size_t bytes = 0;
  for (const OutFrame& f : out_) {
    if (in_flight_ == kMaxBatchFrames || bytes >= kMaxBatchBytes) break;
    const WsFrameHeader& header = f.shared ? f.shared->header : f.header;
    const std::string& payload = f.shared ? *f.shared->text : f.payload;
    if (header.size() > 0) write_buffers_.emplace_back(header.data(), header.size());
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
  bool close_written = false;
  for (; in_flight_ > 0; --in_flight_) {
    OutFrame& f = out_.front();
    close_written |= f.header.Opcode() == WsOpcode::kClose && !ec;
    Uncount(f);
    Finish(f);
    out_.pop_front();
  }
  if (ec) {
    End();
    return false;
  }
  if (close_written) {
    our_close_ = OurClose::kWritten;
    if (peer_closed_) {
      End();
      return false;
    }
    // Our side is done: the peer sees the end of the stream after the close
    // frame, and its answer is still read.
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  return true;
}

void WebSocketSession::Finish(const OutFrame& frame) {
  if (frame.shared) queued_.fetch_sub(1);
}

void WebSocketSession::Count(const OutFrame& frame) {
  queued_bytes_ += frame.size();
  if (queued_bytes_ > peak_queued_bytes_.load(std::memory_order_relaxed)) {
    peak_queued_bytes_.store(queued_bytes_, std::memory_order_relaxed);
  }
}

void WebSocketSession::DoRead() {
  const bool closing = our_close_ != OurClose::kNone;  // the peer's close is still read
  if (!sock_.is_open() || reading_ || !(serving_ || closing)) return;
  if (!leftover_.empty()) {
    // The bytes read past the upgrade request come first.
    if (Process(std::exchange(leftover_, {}))) DoRead();
    return;
  }
  if (!closing && Backlogged()) {
    // The peer is not reading what we owe it; taking in more would only
    // pile up more. It has stall_timeout to read again.
    if (!stalled_) {
      stalled_ = true;
      stall_timer_.expires_after(options_.stall_timeout);
      stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        // A wait rearmed since this one was due is not this one's to end.
        if (ec || !self->stalled_ || self->stall_timer_.expiry() > SteadyClock::now()) return;
        self->CloseHere(1008, kStalledReason);
      });
    }
    return;
  }
  if (stalled_) {
    stalled_ = false;
    stall_timer_.cancel();
  }
  reading_ = true;
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    self->reading_ = false;
    if (ec) {
      self->End();
      return;
    }
    self->OnReadable();
  });
}

void WebSocketSession::OnReadable() {
  if (!sock_.is_open()) return;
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
    End();
    return;
  }
  if (Process(std::string_view(buf.data(), n))) DoRead();
}

bool WebSocketSession::Process(std::string_view bytes) {
  std::vector<WsEvent> events;
  const WsFault fault = decoder_->Feed(bytes, events);
  for (WsEvent& ev : events) {
    HandleEvent(ev);
    if (phase_ == Phase::kClosed) return false;
  }
  if (fault) CloseHere(fault.code, fault.reason);
  // One write answers every ping the bytes held.
  Flush();
  return sock_.is_open();
}

void WebSocketSession::HandleEvent(WsEvent& ev) {
  switch (ev.kind) {
    case WsEvent::Kind::kMessage:
      if (phase_ == Phase::kOpen) Deliver(std::move(ev.payload));
      break;
    case WsEvent::Kind::kPing:
      if (phase_ == Phase::kOpen) {
        // Only the latest ping needs its pong: an earlier one not yet
        // written is replaced, so a flood of pings queues one answer.
        if (pong_) Uncount(*pong_);
        pong_ = OutFrame::Own(WsOpcode::kPong, std::move(ev.payload));
        Count(*pong_);
      }
      if (auto h = handler_.lock()) h->OnControlFrame();
      break;
    case WsEvent::Kind::kPong:
      if (awaited_pong_ && ev.payload == *awaited_pong_) awaited_pong_.reset();
      if (auto h = handler_.lock()) h->OnControlFrame();
      break;
    case WsEvent::Kind::kClose: OnPeerClose(ev.code); break;
  }
}

void WebSocketSession::OnPeerClose(uint16_t code) {
  peer_closed_ = true;
  switch (our_close_) {
    case OurClose::kWritten: End(); break;
    case OurClose::kQueued: break;  // the session ends once ours is written
    case OurClose::kNone: CloseHere(code == kWsCloseNoStatus ? 0 : code, ""); break;
  }
}

void WebSocketSession::Deliver(std::string msg) {
  first_seen_ = true;
  first_timer_.cancel();
  if (auto h = handler_.lock()) h->OnMessage(std::move(msg));
}

void WebSocketSession::End() {
  if (phase_.exchange(Phase::kClosed) == Phase::kClosed) return;
  close_timer_.cancel();
  stall_timer_.cancel();
  first_timer_.cancel();
  ping_timer_.cancel();
  if (sock_.is_open()) {
    beast::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_both, ignored);
    sock_.close(ignored);
    impl_->Untrack(id_);
  }
  // What is not being written never will be.
  while (out_.size() > in_flight_) {
    Uncount(out_.back());
    Finish(out_.back());
    out_.pop_back();
  }
  if (pong_) {
    Uncount(*pong_);
    pong_.reset();
  }
  DropShared();
  if (auto h = handler_.lock()) h->OnEnd();
}

void WebSocketSession::StartServing(std::weak_ptr<WebSocketHandler> handler, const ServeOptions& options) {
  serving_ = true;
  handler_ = std::move(handler);
  serve_ = options;
  if (phase_ == Phase::kClosed) {
    if (auto h = handler_.lock()) h->OnEnd();  // the end came before the handler
    return;
  }
  const bool open = our_close_ == OurClose::kNone;
  if (serve_.first_message_timeout.count() > 0 && open) {
    first_timer_.expires_after(serve_.first_message_timeout);
    first_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->first_seen_ || self->phase_ == Phase::kClosed) return;
      if (auto h = self->handler_.lock()) h->OnFirstMessageTimeout();
    });
  }
  if (serve_.ping_interval.count() > 0 && open) ArmPing();
  DoRead();
}

void WebSocketSession::ArmPing() {
  ping_timer_.expires_after(serve_.ping_interval);
  ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->our_close_ != OurClose::kNone || self->phase_ == Phase::kClosed) return;
    self->Push(OutFrame::Own(WsOpcode::kPing, PingPayload()));
    self->Flush();
    self->ping_timer_.expires_after(self->serve_.pong_timeout);
    self->ping_timer_.async_wait([self](beast::error_code ec2) {
      if (ec2 || self->phase_ == Phase::kClosed) return;
      if (self->awaited_pong_) {
        self->CloseHere(1000, "");
      } else {
        self->ArmPing();
      }
    });
  });
}

}  // namespace ostrel::httpd
