/*
 * Runs a server from serving to stopping, over the state in Impl. Serve posts the accept loop,
 * starts the IO threads and sleeps on cv. Shutdown sets shutting_down under mu, which wakes Serve,
 * then waits for connections and handlers until its context ends, forces the rest closed and joins
 * the IO threads.
 */
#include "server/internal/httpd/server.h"

#include <algorithm>

#include "server/internal/httpd/engine.h"

namespace ostrel::httpd {

namespace {

// How long connections get to close once a stop has run out of time.
constexpr auto kForceCloseGrace = std::chrono::milliseconds(500);

}  // namespace

const Error& ErrServerClosed() {
  static const Error e = Error::New("http: Server closed");
  return e;
}

const Error& ErrAddressInUse() {
  static const Error e = Error::New("address already in use");
  return e;
}

Server::~Server() {
  if (!impl_) return;
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = !impl_->stopped;
  }
  if (running) {
    // With no time to drain, whatever is still open is forced closed, within kForceCloseGrace.
    Context expired = Context::Background().WithTimeout(std::chrono::milliseconds(0));
    (void)Shutdown(expired);
  }
}

std::string Server::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

Error Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->ShuttingDown()) return ErrServerClosed();
    // Keeps ioc.run() from returning whenever no work is pending; Stop releases it.
    impl_->guard.emplace(impl_->ioc.get_executor());
    net::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->DoAccept(); });
    int n = std::max(1, impl_->opts.io_threads);
    for (int i = 0; i < n; ++i) impl_->io_threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->serve_return || impl_->ShuttingDown(); });
  if (impl_->ShuttingDown()) return ErrServerClosed();
  return impl_->serve_err;
}

// Call with mu released and from outside the IO threads: a thread waiting for mu, or the caller
// itself, could never be joined.
void Server::Impl::Stop() {
  guard.reset();
  ioc.stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  io_threads.clear();
}

Error Server::Shutdown(const Context& ctx) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.stopped) return {};
    impl.shutting_down = true;
    impl.cv.notify_all();
  }
  // The acceptor is closed on its own executor, where Serve also posts DoAccept, not on the
  // caller's thread.
  net::post(impl.acceptor.get_executor(), [&impl] {
    beast::error_code ec;
    impl.acceptor.close(ec);
    if (impl.accept_retry) impl.accept_retry->cancel();
  });
  for (auto& t : impl.LiveObjects()) t->OnShutdown();

  Error result;
  std::unique_lock lock(impl.mu);
  const bool drained = Wait(ctx, lock, impl.cv, [&] { return impl.live.empty() && impl.running_handlers == 0; });
  lock.unlock();
  if (!drained) {
    result = ctx.Err();
    impl.base_ctx.Cancel();
    for (auto& t : impl.LiveObjects()) t->ForceClose();
    // Handlers see their context cancelled and queued ones are skipped; give
    // the sockets a moment to close before the IO threads stop.
    Context grace = Context::Background().WithTimeout(kForceCloseGrace);
    lock.lock();
    // Running handlers are left out here, so one that ignores its cancelled context cannot use up
    // the grace.
    Wait(grace, lock, impl.cv, [&] { return impl.live.empty(); });
    lock.unlock();
  }
  {
    std::lock_guard stopping(impl.mu);
    // mu was released during the waits, so two callers can get this far; only the first goes on to
    // Stop.
    if (impl.stopped) return result;
    impl.stopped = true;
  }
  impl.Stop();
  return result;
}

}  // namespace ostrel::httpd
