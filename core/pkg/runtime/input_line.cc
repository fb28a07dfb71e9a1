/*
 * Reads a line by waiting in poll on both the input descriptor and the context's wake descriptor,
 * so a cancel ends a wait that no typing would. The secret variant runs the same loop while an
 * object on the stack holds the terminal's echo off. Input that is not a terminal goes straight to
 * the plain loop.
 */
#include "core/pkg/runtime/input_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

// Turns echo off while it lives; the settings come back even when the read
// ends early.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // Leaving active_ false here keeps the destructor from applying the zeroed saved_ to the
    // terminal.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) (void)::tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> ReadInputLine(const Context& ctx, int fd) {
  std::string line;
  bool got_any = false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WakeFd(), POLLIN, 0}};
  for (;;) {
    if (Error err = ctx.Err()) return err;
    if (::poll(fds, 2, ctx.BoundMs(std::chrono::hours(24))) < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("read: ") + std::strerror(errno));
    }
    if (fds[1].revents & POLLIN) continue;  // ctx.Err() reports it
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return Error::New(std::string("read: ") + std::strerror(errno));
    if (n == 0 && !got_any) return Error::New("no input");
    if (n == 0 || c == '\n') break;
    got_any = true;
    line += c;
  }
  // One '\r' at most is dropped, also when input ended without '\n': "ab\r\r\n" gives "ab\r".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadSecretLine(const Context& ctx, int fd, std::string_view prompt, std::FILE* prompt_out) {
  if (!IsTerminal(fd)) return ReadInputLine(ctx, fd);
  std::fwrite(prompt.data(), 1, prompt.size(), prompt_out);
  std::fflush(prompt_out);
  // The lambda's scope destroys quiet before the newline below is written, so the settings are
  // restored first, on errors too.
  Result<std::string> line = [&] {
    EchoOff quiet(fd);
    return ReadInputLine(ctx, fd);
  }();
  // The typed line end was not echoed.
  std::fputc('\n', prompt_out);
  std::fflush(prompt_out);
  return line;
}

}  // namespace ostrel
