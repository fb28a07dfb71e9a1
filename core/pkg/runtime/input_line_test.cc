/*
 * Exercises reading one line, plain or secret, over real pipes and a pseudo-terminal. The pipe
 * cases cover line splitting, end of input and cancelling a read that waits. The terminal case
 * needs a second thread because the read blocks the test thread: the helper watches the echo flag,
 * types or cancels once echo is off, and is joined before the results are checked.
 */
#include "core/pkg/runtime/input_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    for (int fd : {r, w})
      if (fd >= 0) ::close(fd);
  }
  void Write(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    ::close(w);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another descriptor.
    w = -1;
  }
};

// A pseudo-terminal: the program reads the slave side, the test types on the
// master side and sees what the terminal echoes back.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Any failure leaves slave at -1, which the terminal test takes as its cue to skip.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    for (int fd : {slave, master})
      if (fd >= 0) ::close(fd);
  }
  bool Echoing() const {
    termios t{};
    return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Everything the terminal sent back within a short wait.
  std::string Drain() const {
    std::string out;
    pollfd fd{master, POLLIN, 0};
    char buf[256];
    // The 200 ms wait starts afresh after each read, so draining ends only once the terminal has
    // been quiet that long.
    while (::poll(&fd, 1, 200) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(ReadInputLine, TakesOneLineAtATime) {
  Pipe p;
  p.Write("first\r\n\nlast");
  p.CloseWrite();
  Context ctx;
  const char* want[] = {"first", "", "last"};
  for (const char* w : want) {
    auto line = ReadInputLine(ctx, p.r);
    ASSERT_TRUE(line.ok()) << line.error().Text();
    EXPECT_EQ(*line, w);
  }
  // "last" had no newline and still counted as a line; only a read that finds nothing at all
  // before the end is an error.
  auto end = ReadInputLine(ctx, p.r);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Text(), "no input");
}

TEST(ReadInputLine, CancelWakesAWaitingRead) {
  Pipe p;  // nothing is ever written
  Context ctx = Context().WithCancel();
  // The lambda holds its own copy of ctx, so cancelling the copy has to reach the read that uses
  // the original.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto line = ReadInputLine(ctx, p.r);
  canceller.join();
  ASSERT_FALSE(line.ok());
  EXPECT_TRUE(line.error().Is(ErrCanceled()));
}

TEST(ReadSecretLine, PipedInputGetsNoPrompt) {
  Pipe p;
  p.Write("s3cret-value\nnext\n");
  std::FILE* prompt = std::tmpfile();
  ASSERT_NE(prompt, nullptr);
  auto line = ReadSecretLine(Context(), p.r, "Password: ", prompt);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "s3cret-value");
  EXPECT_EQ(std::ftell(prompt), 0);
  std::fclose(prompt);
  // The second line must still be in the pipe, so the secret read may not take bytes past its own
  // newline.
  EXPECT_EQ(*ReadInputLine(Context(), p.r), "next");
}

// Typed on a terminal, the secret is not echoed, the prompt is shown and
// ended, and the echo is back afterwards, also after Ctrl-C.
TEST(ReadSecretLine, TerminalDoesNotEchoTheSecret) {
  Pty pty;
  if (pty.slave < 0) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_TRUE(pty.Echoing());
  std::FILE* prompt = std::tmpfile();
  ASSERT_NE(prompt, nullptr);
  // Typed only once the echo is off: turning it off discards pending input.
  std::thread typist([&pty] {
    // Waits at most 500 * 10 ms = 5 s, so the thread ends and can be joined even if echo never
    // goes off.
    for (int i = 0; i < 500 && pty.Echoing(); ++i) std::this_thread::sleep_for(10ms);
    (void)!::write(pty.master, "hunter2-secret\n", 15);
  });
  auto line = ReadSecretLine(Context(), pty.slave, "Password: ", prompt);
  typist.join();
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "hunter2-secret");
  EXPECT_EQ(pty.Drain().find("hunter2"), std::string::npos);
  EXPECT_TRUE(pty.Echoing());
  std::rewind(prompt);
  char shown[32] = {};
  // Ten characters of "Password: " plus the newline that ends the prompt line.
  EXPECT_EQ(std::fread(shown, 1, sizeof shown - 1, prompt), 11u);
  EXPECT_STREQ(shown, "Password: \n");
  std::fclose(prompt);

  Context ctx = Context().WithCancel();
  std::thread interrupt([&pty, ctx] {
    for (int i = 0; i < 500 && pty.Echoing(); ++i) std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto cancelled = ReadSecretLine(ctx, pty.slave, "Password: ", stderr);
  interrupt.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled()));
  EXPECT_TRUE(pty.Echoing());
}

}  // namespace
}  // namespace ostrel
