#include "core/pkg/runtime/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace ostrel {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareProcessSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The signals stay blocked, so they are taken from a signalfd; the watcher
// also stops when ctx ends for another reason (a listener failure).
struct SignalWatcher::Impl {
  int sfd = -1;
  Context quit;  // ends the thread when the watcher is destroyed
  std::thread thread;
};

SignalWatcher::SignalWatcher(Context ctx) : impl_(new Impl) {
  sigset_t set = StopSignals();
  impl_->sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->thread = std::thread([sfd = impl_->sfd, ctx, quit = impl_->quit] {
    pollfd fds[3] = {{sfd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}, {quit.WakeFd(), POLLIN, 0}};
    while (!ctx.Done() && !quit.Done()) {
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        (void)!::read(sfd, &info, sizeof info);
        ctx.Cancel();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  impl_->quit.Cancel();
  impl_->thread.join();
  ::close(impl_->sfd);
  delete impl_;
}

}  // namespace ostrel
