// One HTTP/1.1 connection: reads requests under the size and time limits,
// runs the handler on a worker thread, writes its answer, keeps the
// connection alive or lingers before closing, and hands the socket over on a
// WebSocket upgrade.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/internal/httpd/engine.h"
#include "server/internal/httpd/message.h"
#include "server/internal/httpd/wipe.h"

namespace ostrel::httpd {

class HttpConnection : public Tracked, public Upgrader, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Server::Impl* impl, tcp::socket sock);

  ~HttpConnection() override;

  void Start();

  void OnShutdown() override;
  void ForceClose() override;

  // Called on a worker thread from the handler.
  Result<std::shared_ptr<WebSocket>> Accept(const WebSocketOptions& options) override;
  int RefusalStatus() const override { return upgrade_refusal_ ? upgrade_refusal_->status : 400; }

 private:
  enum class State { kIdle, kReading, kHandling, kHolding, kWriting, kClosed };

  void WaitForRequest(bool first);

  void ReadHeader();

  void OnHeader();

  void ReadBody();

  void Dispatch(bool has_body, bool truncated);

  // While the handler runs: a peer that closes its side is gone, so the
  // handler's context ends, work queued for it is dropped, and the
  // connection closes once the answer is written and any request already
  // read is answered. Bytes that arrive instead (a pipelined request) stay
  // in the buffer for later.
  void WatchPeer();

  // Runs next on the strand once no watching read is pending.
  void AfterWatch(std::function<void()> next);

  // On a worker thread.
  void RunHandler(Request& req);

  void WriteOwn(int status, std::string_view text);

  // Writes resp, or first holds it for its hold_for.
  void Answer(Response resp);

  void Write(Response resp);

  // Half-closes and drains the peer's leftover input for a moment before
  // closing, so the answer reaches the peer rather than a reset.
  void Linger();

  void Drain();

  void CloseNow();

  Server::Impl* impl_;
  beast::tcp_stream stream_;
  std::string remote_;
  uint64_t id_ = 0;

  // What a request's bytes pass through is overwritten when freed, and
  // what of them stays is overwritten once the request is read.
  using Body = http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>;

  // Strand only (and the worker thread while the strand waits for it):
  beast::basic_flat_buffer<WipingAllocator<char>> buffer_;
  std::optional<http::request_parser<Body>> parser_;
  std::shared_ptr<Request> req_;
  State state_ = State::kIdle;
  SteadyClock::time_point start_;
  SteadyClock::time_point linger_until_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool closed_ = false;
  bool watching_ = false;                    // WatchPeer's read is pending
  bool peer_done_ = false;                   // WatchPeer read the peer's end of stream, or a failure
  std::function<void()> after_watch_;        // runs when that read ends
  std::optional<net::steady_timer> hold_;    // an answer's hold_for, while it runs
  Context handler_ctx_;                      // the running handler's
  std::optional<Response> upgrade_refusal_;  // the handler's thread only
  std::atomic<bool> handed_off_{false};
  char scratch_[4096];
};

}  // namespace ostrel::httpd
