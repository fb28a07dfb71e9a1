// hub_bench: the real event hub behind the real router and HTTP server, with
// N WebSocket clients on loopback receiving R broadcasts per second.
//
//   export DATABASE_URL=postgresql://postgres@127.0.0.1:PORT/postgres
//   hub_bench [clients=1000] [per_second=100] [measure_s=30]
//
// The clients run in a forked child process, so the server figures (CPU
// time, resident memory, threads) are the server's alone. Clients sign in
// with bearer tokens of N/10 users (the hub allows 10 connections per user).
// Each broadcast carries its send time on the shared monotonic clock; the
// child reports delivery latency (Broadcast call to the client's read) at the
// 50th and 99th percentile, messages lost and clients evicted (1008).
// HUB_BENCH_CLIENT_CPUS ("6,7") pins the clients away from the server (run
// the whole under taskset for the server's cores).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/pin.h"
#include "bench/common/process_stats.h"
#include "bench/common/router_parts.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/api/middleware.h"
#include "server/internal/api/router.h"
#include "server/internal/auth/service.h"
#include "server/internal/httpd/server.h"
#include "server/internal/hub/hub.h"
#include "server/internal/logging/log.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/store/testing/test_database.h"

namespace {

using namespace ostrel;
using bench::CpuSeconds;
using bench::ProcStatus;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// Both processes call this, and steady_clock has one time base for them on the same machine, so a
// client can subtract a stamp made by the server.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "hub_bench: %s\n", what.c_str());
  return 1;
}

// ---- the client side (child process) ----

// The clients of one I/O thread and what they saw; touched only by it.
struct Shard {
  // Run by a single thread, so the handlers of this shard's clients never overlap and the counters
  // below need no lock.
  net::io_context ioc;
  // Whole microseconds; an int32_t holds delays of up to about 35 minutes.
  std::vector<int32_t> latency_us;
  int64_t received = 0;
  // connected counts finished handshakes and never goes down. A connected client later adds to one
  // of evicted, other_close or ended; a failed one was never connected.
  int connected = 0, evicted = 0, other_close = 0, failed = 0, ended = 0;
};

// No container owns a client: each pending handler holds a shared_ptr to it, so it lives while an
// operation is outstanding. A path that starts nothing new lets it go, and once all clients of a
// shard are gone its ioc.run() returns.
class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  WsClient(Shard& shard, std::string token) : shard_(shard), ws_(shard.ioc), token_(std::move(token)) {}

  void Start(const net::ip::tcp::endpoint& ep, const std::string& host) {
    // Kept as a member because the handshake starts in a callback that runs after Start has
    // returned.
    host_ = host;
    // This deadline covers the TCP connect only. It is lifted once connected, because the
    // WebSocket stream then applies timeouts of its own and a leftover deadline would cut off
    // later reads.
    beast::get_lowest_layer(ws_).expires_after(60s);
    beast::get_lowest_layer(ws_).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->Failed();
      beast::get_lowest_layer(self->ws_).expires_never();
      self->ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      // The decorator edits the upgrade request before it is sent, which is how the bearer token
      // gets into the handshake.
      self->ws_.set_option(websocket::stream_base::decorator(
          [t = self->token_](websocket::request_type& req) { req.set("Authorization", "Bearer " + t); }));
      self->ws_.async_handshake(self->host_, "/ws", [self](beast::error_code ec2) {
        if (ec2) return self->Failed();
        ++self->shard_.connected;
        self->Read();
      });
    });
  }

 private:
  void Failed() { ++shard_.failed; }

  // Handles one message and calls itself again, so one read is outstanding at a time. The chain
  // stops on an error or on the end message.
  void Read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Taken before any parsing, so the client's own text handling does not count as delivery
      // latency.
      const int64_t now = NowNs();
      if (ec) {
        // Beast reports error::closed only after a proper close handshake, and only then does
        // reason() hold the server's code. A dropped connection counts under other_close.
        if (ec == websocket::error::closed && self->ws_.reason().code == 1008) {
          ++self->shard_.evicted;
        } else {
          ++self->shard_.other_close;
        }
        return;
      }
      // A flat_buffer is contiguous, so one view covers the message. The view is valid only until
      // consume below.
      std::string_view text(static_cast<const char*>(self->buf_.data().data()), self->buf_.size());
      if (text.find("\"type\":\"end\"") != std::string_view::npos) {
        ++self->shard_.ended;
        self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
        return;
      }
      // The quotes keep this from matching "type", so only the broadcasts that carry a send time
      // are counted.
      if (size_t at = text.find("\"t\":"); at != std::string_view::npos) {
        // For {"type":"bench","seq":7,"t":123456} the text after the four-character key is
        // 123456}, and strtoll stops at the brace. The 24 characters leave room for any int64_t;
        // the copy supplies the terminating null strtoll needs.
        const int64_t sent = std::strtoll(std::string(text.substr(at + 4, 24)).c_str(), nullptr, 10);
        self->shard_.latency_us.push_back(static_cast<int32_t>((now - sent) / 1000));
        ++self->shard_.received;
      }
      // Without this the next message would be appended to the old one, and the search would find
      // the old send time again.
      self->buf_.consume(self->buf_.size());
      self->Read();
    });
  }

  Shard& shard_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::string token_, host_;
};

// Reads "addr\n" then one token per client from fd, runs the clients until
// each has seen the end message or closed, and prints what they saw.
int RunClients(int fd, int clients, int64_t expected_per_client) {
  bench::PinFromEnv("HUB_BENCH_CLIENT_CPUS");
  std::string input;
  char chunk[4096];
  // Reads to end of file, so it returns only when every write end of the pipe is closed: the
  // child's own copy, closed in main, and the server's, closed after the set-up is written.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) input.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = input.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(input.substr(start, nl - start));
  // One line for the address and one per client. A server that gave up during its start-up also
  // shows here, as an early end of file.
  if (lines.size() < static_cast<size_t>(clients) + 1) return Fail("client: server sent no set-up");
  auto hp = SplitHostPort(lines[0]);
  if (!hp) return Fail("client: bad address " + lines[0]);
  const net::ip::tcp::endpoint ep(net::ip::make_address(hp->first), static_cast<uint16_t>(std::stoi(hp->second)));

  constexpr int kShards = 4;
  std::vector<std::unique_ptr<Shard>> shards;
  // Held by pointer because an io_context can be neither copied nor moved.
  for (int i = 0; i < kShards; ++i) shards.push_back(std::make_unique<Shard>());
  const auto t0 = Clock::now();
  // The connects are queued before any thread runs, since run() returns at once when it has no
  // work. Clients are dealt out in turn: 0, 4 and 8 go to shard 0, 1, 5 and 9 to shard 1.
  for (int i = 0; i < clients; ++i) {
    Shard& s = *shards[static_cast<size_t>(i % kShards)];
    std::make_shared<WsClient>(s, lines[static_cast<size_t>(i) + 1])->Start(ep, lines[0]);
  }
  std::vector<std::thread> threads;
  for (auto& s : shards) threads.emplace_back([&s] { s->ioc.run(); });
  // After the joins no handler can run, so the shards are read below without locks.
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<int32_t> all;
  int64_t received = 0;
  int connected = 0, evicted = 0, other = 0, failed = 0, ended = 0;
  for (auto& s : shards) {
    all.insert(all.end(), s->latency_us.begin(), s->latency_us.end());
    received += s->received;
    connected += s->connected;
    evicted += s->evicted;
    other += s->other_close;
    failed += s->failed;
    ended += s->ended;
  }
  // With 1,000 samples p = 0.5 picks index 500, and p = 1.0 is capped at 999, the maximum.
  // nth_element reorders the samples but keeps them all, so later calls stay correct. Returns
  // milliseconds, or 0 without samples.
  auto pct = [&all](double p) {
    if (all.empty()) return 0.0;
    size_t i = std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())));
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    return all[i] / 1000.0;
  };
  // Assumes every connected client was due the whole run, so what an evicted client missed after
  // its close counts as lost.
  const int64_t expected = expected_per_client * connected;
  std::printf("clients: %d connected, %d failed to connect, %d saw the end, %d evicted (1008), %d closed otherwise\n",
              connected, failed, ended, evicted, other);
  std::printf("messages: %lld received of %lld sent to connected clients (%lld lost), client run %.1f s\n",
              static_cast<long long>(received), static_cast<long long>(expected),
              static_cast<long long>(expected - received), secs);
  std::printf("delivery latency ms: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", pct(0.50), pct(0.99), pct(0.999),
              pct(1.0));
  std::fflush(stdout);
  return 0;
}

// ---- the server side (parent process) ----

class WarnCounter final : public logging::Handler {
 public:
  explicit WarnCounter(std::atomic<int64_t>& dropped) : dropped_(dropped) {}
  bool Enabled(logging::Level level) const override { return level >= logging::Level::kWarn; }
  Error Handle(const logging::Record& r) const override {
    // Dropped broadcasts are counted instead of printed, so a flood of them does not add output to
    // the measured CPU time. The match is on the message text: a warning worded otherwise is
    // printed.
    if (r.message.find("buffer full") != std::string::npos) {
      ++dropped_;
    } else {
      std::fprintf(stderr, "%s %s\n", std::string(logging::LevelName(r.level)).c_str(), r.message.c_str());
    }
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    // Derived handlers drop the attributes but share the same counter, so drops logged through
    // them are counted too.
    return std::make_shared<WarnCounter>(dropped_);
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<WarnCounter>(dropped_);
  }

 private:
  std::atomic<int64_t>& dropped_;
};

// Samples CPU and memory at three points: before the clients have the address, once they are
// registered, and after the broadcasts. Moving a sample across one of these steps changes what the
// printed differences mean.
int RunServer(int fd, pid_t child, int clients, int per_second, int measure) {
  std::atomic<int64_t> dropped{0};
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<WarnCounter>(dropped)));

  const Context ctx = Context::Background().WithTimeout(10min);
  auto db = store::testing::TestDatabase::Create(ctx);
  if (!db.ok()) return Fail("test database: " + db.error().Text());
  auto st = store::Store::New(ctx, (*db)->AppDsn(), 25, 5, 1h, 30min);  // the server's default pool
  if (!st.ok()) return Fail("store: " + st.error().Text());
  auto parts = bench::NewRouterParts();
  if (!parts.ok()) return Fail("router parts: " + parts.error().Text());
  auto service = auth::NewService((*st)->Pool(), parts->box);

  // The hub allows 10 connections per user.
  std::string setup;
  std::vector<std::string> tokens;
  // Rounds up: 1,000 clients need 100 users, 1,001 need 101.
  for (int u = 0; u < (clients + 9) / 10; ++u) {
    auto user = (*st)->Queries().CreateUser(ctx, {.username = "bench" + std::to_string(u),
                                                  .display_name = "b",
                                                  .role = "user",
                                                  .password_hash = "x",
                                                  .prefs = "{}"});
    if (!user.ok()) return Fail("user: " + user.error().Text());
    auto pair = service->IssueTokenPair(ctx, user->id, std::nullopt, "hub_bench");
    if (!pair.ok()) return Fail("token: " + pair.error().Text());
    tokens.push_back(pair->access_token);
  }

  // Above the hub's usual 1,000 clients only to measure what more would cost.
  hub::Options hub_opts;
  hub_opts.max_clients = std::max<size_t>(hub_opts.max_clients, static_cast<size_t>(clients));
  auto hub = std::make_shared<hub::Hub>((*st)->Pool(), *service, hub_opts);
  // Has no deadline; the hub runs until the Cancel below, after the clients have finished.
  Context hub_ctx = Context::Background().WithCancel();
  std::thread run([hub, hub_ctx] { hub->Run(hub_ctx); });

  // Not started: as on an instance standing by, it only serves manual checks.
  scheduler::Scheduler idle_scheduler((*st)->Pool(), parts->registry);
  api::RouterDeps deps(*parts->box, *parts->registry);
  deps.database.emplace(api::DatabaseParts{*service, (*st)->Queries(), idle_scheduler});
  deps.hub = [hub](httpd::Request& req) { return hub->ServeHTTP(req); };
  httpd::ServerOptions opts;  // as serve runs it
  // Port 0 lets the kernel pick a free port; the child learns the real one from Addr().
  opts.addr = "127.0.0.1:0";
  opts.handler = api::NewRouter(deps);
  opts.own_answer_headers = api::ApplySecurityHeaders;
  auto server = httpd::Server::Listen(std::move(opts));
  if (!server.ok()) return Fail(server.error().Text());
  std::thread serving([&server] { (void)(*server)->Serve(); });

  // Read before the set-up is written, so no client can have connected yet.
  const double cpu_idle = CpuSeconds();
  const long rss_idle = ProcStatus("VmRSS:");
  setup = (*server)->Addr() + "\n";
  // Clients 0 to 9 share the first user's token, 10 to 19 the second's, which keeps each user at
  // ten connections.
  for (int i = 0; i < clients; ++i) setup += tokens[static_cast<size_t>(i / 10)] + "\n";
  // A write may take only part of the text, so this goes on from where the last one stopped.
  for (size_t off = 0; off < setup.size();) {
    ssize_t n = ::write(fd, setup.data() + off, setup.size() - off);
    if (n <= 0) return Fail("writing to the client process");
    off += static_cast<size_t>(n);
  }
  ::close(fd);

  const auto connect_start = Clock::now();
  // Gives up after 120 s without failing; the figures then use the number that did register.
  while (hub->ClientCount() < static_cast<size_t>(clients) && Clock::now() - connect_start < 120s)
    std::this_thread::sleep_for(10ms);
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
  const size_t registered = hub->ClientCount();
  const double cpu_connected = CpuSeconds();
  const long rss_connected = ProcStatus("VmRSS:");
  const long threads_connected = ProcStatus("Threads:");
  std::printf("clients=%d per_second=%d measure_s=%d cpus=%u\n", clients, per_second, measure,
              std::thread::hardware_concurrency());
  std::printf("registered %zu clients in %.2f s (server cpu %.2f s for the connections)\n", registered, connect_s,
              cpu_connected - cpu_idle);
  // Threads started for the burst of upgrades leave once idle; what stays is
  // what holding the clients costs.
  std::this_thread::sleep_for(3s);
  std::printf("%ld threads with clients at connection time, %ld 3 s later\n", threads_connected,
              ProcStatus("Threads:"));
  // The child prints to the same stdout, so this puts the connection figures ahead of its report.
  std::fflush(stdout);

  const auto period = std::chrono::nanoseconds(1s) / per_second;
  // Must equal the per-client count main hands to the child, or the reported loss is wrong.
  const int total = per_second * measure;
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  for (int i = 0; i < total; ++i) {
    // Due times are counted from t0, so a late broadcast does not delay the ones after it: at 100
    // per second number 250 is due at 2.5 s.
    std::this_thread::sleep_until(t0 + period * i);
    // Stamped just before the call, so time spent queued in the hub is part of the latency. The
    // client looks for this exact "t" key.
    hub->Broadcast(R"({"type":"bench","seq":)" + std::to_string(i) + R"(,"t":)" + std::to_string(NowNs()) + "}");
  }
  std::this_thread::sleep_for(1s);  // let the last ones drain before measuring
  // Includes the second of draining, as the CPU figure does, so the two can be divided.
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const long rss_busy = ProcStatus("VmRSS:");
  // Counted before the end message, which makes the clients close.
  const size_t still = hub->ClientCount();
  // Has to come before waitpid: the child exits only when its clients have closed, and this tells
  // them to.
  hub->Broadcast(R"({"type":"end"})");

  int status = 0;
  ::waitpid(child, &status, 0);
  hub_ctx.Cancel();
  run.join();
  (void)(*server)->Shutdown(Context::Background().WithTimeout(15s));
  serving.join();
  std::printf("server: %zu of %zu clients still registered after the run; %lld broadcasts dropped (queue full)\n",
              still, registered, static_cast<long long>(dropped.load()));
  std::printf("server cpu: %.2f s over %.1f s = %.1f%% of one core (%d broadcasts x %zu clients)\n", cpu, secs,
              100 * cpu / secs, total, registered);
  std::printf("server memory: rss %.1f MiB idle, %.1f MiB with clients, %.1f MiB while broadcasting, peak %.1f MiB\n",
              rss_idle / 1024.0, rss_connected / 1024.0, rss_busy / 1024.0, ProcStatus("VmHWM:") / 1024.0);
  // Passes on the child's exit code; a child killed by a signal gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int per_second = argc > 2 ? std::atoi(argv[2]) : 100;
  const int measure = argc > 3 ? std::atoi(argv[3]) : 30;
  // atoi turns text that is not a number into 0, which is refused here; per_second is also a
  // divisor later.
  if (clients < 1 || per_second < 1 || measure < 1) return Fail("usage: hub_bench [clients] [per_second] [measure_s]");
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Fail("pipe");
  // Text still buffered would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  // Fork before any thread exists: the child only runs the clients.
  pid_t child = ::fork();
  if (child < 0) return Fail("fork");
  if (child == 0) {
    ::close(pipe_fds[1]);
    // _Exit skips the exit handlers and stdio flushing inherited from the parent, so RunClients
    // flushes its own report.
    std::_Exit(RunClients(pipe_fds[0], clients, static_cast<int64_t>(per_second) * measure));
  }
  ::close(pipe_fds[0]);
  return RunServer(pipe_fds[1], child, clients, per_second, measure);
}
