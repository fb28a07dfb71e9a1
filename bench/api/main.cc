// api_bench: GET /api/v1/monitors through the real router and HTTP server
// with M monitors stored, measured two ways:
//   1. server CPU per request over 200 requests sent one after another
//      (after a few that warm the server up; the first one's time is shown);
//   2. an open-loop load at a fixed rate: request i is due at t0 + i/rate and
//      its latency counts from that time, whether it could be sent then or
//      waited for a free connection, so a slow server cannot hide its queue
//      by slowing the generator down.
//
//   export DATABASE_URL=postgresql://postgres@127.0.0.1:PORT/postgres
//   api_bench [monitors=1000] [rate=1000] [seconds=10] [conditional=0]
//
// With conditional=1 the load sends If-None-Match with the list's tag. The
// load runs in a forked child process, so the CPU figures are the server's
// alone; API_BENCH_CLIENT_CPUS ("4,5") pins the child away from the server
// (run the whole under taskset for the server's cores). Request logging is
// off here, unlike in the real server.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "server/internal/logging/log.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/store/testing/test_database.h"

namespace {

using namespace ostrel;
using bench::CpuSeconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

int Fail(const std::string& what) {
  std::fprintf(stderr, "api_bench: %s\n", what.c_str());
  return 1;
}

std::vector<std::string> SplitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= s.size();) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the client side (child process) ----

// A response body that is counted, not kept: copying ~350 KB into a string
// per answer made the one-thread generator, not the server, the limit.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

struct Target {
  tcp::endpoint ep;
  std::string request;  // the whole request head
};

// One request on a fresh or kept connection, synchronously; the status and
// the tag of the answer.
struct SyncClient {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;

  explicit SyncClient(const tcp::endpoint& ep) { sock.connect(ep); }
  std::pair<int, std::string> Get(const std::string& request) {
    net::write(sock, net::buffer(request));
    http::response_parser<DiscardBody> parser;
    parser.body_limit(1ull << 30);
    http::read(sock, buf, parser);
    return {parser.get().result_int(), std::string(parser.get()[http::field::etag])};
  }
};

// The open-loop load: one IO thread, connections opened as needed (up to
// max_conns) and kept; requests that find none free wait in order.
class Load {
 public:
  Load(const Target& t, double rate, int seconds, size_t max_conns)
      : target_(t),
        period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))),
        total_(static_cast<int64_t>(rate * seconds)),
        max_conns_(max_conns) {}

  void Run() {
    t0_ = Clock::now() + 50ms;
    Tick();
    ioc_.run();
  }

  std::vector<double> latency_ms;
  int64_t errors = 0;
  size_t opened = 0;
  Clock::duration ran{};

 private:
  struct Conn {
    explicit Conn(net::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    beast::flat_buffer buf;
    std::optional<http::response_parser<DiscardBody>> parser;
    Clock::time_point due;
  };

  void Tick() {
    const auto now = Clock::now();
    while (issued_ < total_ && t0_ + period_ * issued_ <= now) Issue(t0_ + period_ * issued_++);
    if (issued_ >= total_) return;
    timer_.expires_at(t0_ + period_ * issued_);
    timer_.async_wait([this](beast::error_code) { Tick(); });
  }

  void Issue(Clock::time_point due) {
    if (!idle_.empty()) {
      auto c = idle_.back();
      idle_.pop_back();
      Send(c, due);
    } else if (opened < max_conns_) {
      ++opened;
      auto c = std::make_shared<Conn>(ioc_);
      c->sock.async_connect(target_.ep, [this, c, due](beast::error_code ec) {
        if (ec) return Done(c, due, false);
        c->sock.set_option(tcp::no_delay(true));
        Send(c, due);
      });
    } else {
      waiting_.push_back(due);
    }
  }

  void Send(const std::shared_ptr<Conn>& c, Clock::time_point due) {
    c->due = due;
    net::async_write(c->sock, net::buffer(target_.request), [this, c](beast::error_code ec, size_t) {
      if (ec) return Done(c, c->due, false);
      c->parser.emplace();
      c->parser->body_limit(1ull << 30);
      http::async_read(c->sock, c->buf, *c->parser, [this, c](beast::error_code ec2, size_t) {
        const int status = ec2 ? 0 : c->parser->get().result_int();
        Done(c, c->due, status == 200 || status == 304);
      });
    });
  }

  void Done(const std::shared_ptr<Conn>& c, Clock::time_point due, bool ok) {
    const auto now = Clock::now();
    latency_ms.push_back(Ms(now - due));
    if (!ok) ++errors;
    if (static_cast<int64_t>(latency_ms.size()) == total_) ran = now - t0_;
    if (!ok) {
      --opened;  // a broken connection is not reused
      if (!waiting_.empty()) {
        auto next = waiting_.front();
        waiting_.pop_front();
        Issue(next);
      }
      return;
    }
    if (!waiting_.empty()) {
      auto next = waiting_.front();
      waiting_.pop_front();
      Send(c, next);
    } else {
      idle_.push_back(c);
    }
    if (static_cast<int64_t>(latency_ms.size()) == total_) {
      for (auto& i : idle_) i->sock.close();
      idle_.clear();
    }
  }

  const Target target_;
  const Clock::duration period_;
  const int64_t total_;
  const size_t max_conns_;
  net::io_context ioc_;
  net::steady_timer timer_{ioc_};
  Clock::time_point t0_;
  int64_t issued_ = 0;
  std::vector<std::shared_ptr<Conn>> idle_;
  std::deque<Clock::time_point> waiting_;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Reads "addr\ntoken\n" from in; marks each phase on marks with one line.
int RunClient(int in, int marks, double rate, int seconds, bool conditional) {
  bench::PinFromEnv("API_BENCH_CLIENT_CPUS");
  std::string setup;
  char chunk[4096];
  for (ssize_t n; (n = ::read(in, chunk, sizeof chunk)) > 0;) setup.append(chunk, static_cast<size_t>(n));
  ::close(in);
  auto lines = SplitOn(setup, '\n');
  if (lines.size() < 2) return Fail("client: no set-up");
  auto hp = SplitHostPort(lines[0]);
  if (!hp.ok()) return Fail("client: bad address");
  Target t;
  t.ep = tcp::endpoint(net::ip::make_address(hp->first), static_cast<uint16_t>(std::stoi(hp->second)));
  t.request = "GET /api/v1/monitors HTTP/1.1\r\nHost: " + lines[0] + "\r\nAuthorization: Bearer " + lines[1] + "\r\n";
  auto mark = [marks](const char* what) { (void)!::write(marks, what, std::strlen(what)); };

  SyncClient seq(t.ep);
  const auto cold_start = Clock::now();
  auto [status, tag] = seq.Get(t.request + "\r\n");
  const double cold_ms = Ms(Clock::now() - cold_start);
  if (status != 200) return Fail("client: list answered " + std::to_string(status));
  for (int i = 0; i < 20; ++i) seq.Get(t.request + "\r\n");
  mark("cpu-start\n");
  const auto seq_start = Clock::now();
  for (int i = 0; i < 200; ++i) seq.Get(t.request + "\r\n");
  const double seq_ms = Ms(Clock::now() - seq_start) / 200;
  mark("cpu-end\n");

  if (conditional) t.request += "If-None-Match: " + tag + "\r\n";
  t.request += "\r\n";
  Load load(t, rate, seconds, 256);
  mark("load-start\n");
  load.Run();
  mark("load-end\n");
  ::close(marks);
  auto& l = load.latency_ms;
  const double secs = std::chrono::duration<double>(load.ran).count();
  std::printf("client: first (cold) request %.2f ms; sequential requests %.3f ms each\n", cold_ms, seq_ms);
  std::printf("load: %zu requests at %.0f/s due (%s) over %.1f s, %zu connections, %lld errors\n", l.size(), rate,
              conditional ? "If-None-Match" : "full answers", secs, load.opened, static_cast<long long>(load.errors));
  std::printf("latency ms from the scheduled send: p50 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n", Percentile(l, 0.5),
              Percentile(l, 0.99), Percentile(l, 0.999), Percentile(l, 1.0));
  std::fflush(stdout);
  return 0;
}

// ---- the server side (parent process) ----

class Quiet final : public logging::Handler {
 public:
  bool Enabled(logging::Level level) const override { return level >= logging::Level::kWarn; }
  Error Handle(const logging::Record& r) const override {
    std::fprintf(stderr, "%s %s\n", std::string(logging::LevelName(r.level)).c_str(), r.message.c_str());
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<Quiet>();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<Quiet>();
  }
};

// Reads one line from fd.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int RunServer(int to_child, int marks, pid_t child, int monitors) {
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<Quiet>()));
  const Context ctx = Context::Background().WithTimeout(30min);
  auto db = store::testing::TestDatabase::Create(ctx);
  if (!db.ok()) return Fail("test database: " + db.error().Text());
  auto st = store::Store::New(ctx, (*db)->AppDsn(), 25, 5, 1h, 30min);  // the server's default pool
  if (!st.ok()) return Fail("store: " + st.error().Text());
  auto& q = (*st)->Queries();
  auto parts = bench::NewRouterParts();
  if (!parts.ok()) return Fail("router parts: " + parts.error().Text());
  auto service = auth::NewService((*st)->Pool(), parts->box);
  auto admin = q.CreateUser(
      ctx, {.username = "bench", .display_name = "b", .role = "admin", .password_hash = "x", .prefs = "{}"});
  if (!admin.ok()) return Fail("user: " + admin.error().Text());
  auto pair = service->IssueTokenPair(ctx, admin->id, std::nullopt, "api_bench");
  if (!pair.ok()) return Fail("token: " + pair.error().Text());
  // About 350 bytes of answer each, a credential among the settings.
  for (int i = 0; i < monitors; ++i) {
    const std::string n = std::to_string(i);
    auto m = q.CreateMonitor(
        ctx, {.name = "service " + n,
              .type = "http",
              .config = R"({"url":"https://svc-)" + n +
                        R"(.example.com/health","method":"GET","basic_auth_pass":"pw-)" + n + R"(","keyword":"<ok>"})",
              .enabled = true,
              .interval_s = 60,
              .timeout_s = 10,
              .fail_threshold = 1,
              .resend_interval_s = 3600});
    if (!m.ok()) return Fail("monitor: " + m.error().Text());
    // Checked once already, as on a running server.
    const Time now = Time::Now();
    auto state = q.UpsertMonitorState(ctx, {.monitor_id = m->id,
                                            .health = i % 10 == 0 ? "down" : "up",
                                            .since = now,
                                            .last_check_at = now,
                                            .next_check_at = now});
    if (!state.ok()) return Fail("monitor state: " + state.error().Text());
  }

  // Not started: as on an instance standing by, it only serves manual checks.
  scheduler::Scheduler idle_scheduler((*st)->Pool(), parts->registry);
  api::RouterDeps deps(*parts->box, *parts->registry);
  deps.database.emplace(api::DatabaseParts{*service, q, idle_scheduler});
  httpd::ServerOptions opts;  // as serve runs it
  opts.addr = "127.0.0.1:0";
  opts.handler = api::NewRouter(deps);
  opts.own_answer_headers = api::ApplySecurityHeaders;
  auto server = httpd::Server::Listen(std::move(opts));
  if (!server.ok()) return Fail(server.error().Text());
  std::thread serving([&server] { (void)(*server)->Serve(); });

  const std::string setup = (*server)->Addr() + "\n" + pair->access_token + "\n";
  if (::write(to_child, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) return Fail("set-up");
  ::close(to_child);

  double cpu_start = 0, cpu_per_request = 0, load_start = 0, load_cpu = 0;
  Clock::time_point load_t0;
  double load_secs = 0;
  for (std::string line; !(line = ReadLine(marks)).empty();) {
    if (line == "cpu-start") cpu_start = CpuSeconds();
    if (line == "cpu-end") cpu_per_request = (CpuSeconds() - cpu_start) / 200;
    if (line == "load-start") {
      load_start = CpuSeconds();
      load_t0 = Clock::now();
    }
    if (line == "load-end") {
      load_cpu = CpuSeconds() - load_start;
      load_secs = std::chrono::duration<double>(Clock::now() - load_t0).count();
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  (void)(*server)->Shutdown(Context::Background().WithTimeout(15s));
  serving.join();
  std::printf("server: %d monitors, %u cpus visible; cpu per sequential request %.3f ms\n", monitors,
              std::thread::hardware_concurrency(), cpu_per_request * 1000);
  std::printf("server cpu under load: %.2f s over %.1f s = %.1f%% of one core\n", load_cpu, load_secs,
              load_secs > 0 ? 100 * load_cpu / load_secs : 0.0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int monitors = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double rate = argc > 2 ? std::atof(argv[2]) : 1000;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const bool conditional = argc > 4 && std::atoi(argv[4]) != 0;
  if (monitors < 0 || rate <= 0 || seconds < 1)
    return Fail("usage: api_bench [monitors] [rate] [seconds] [conditional]");
  int setup[2], marks[2];
  if (::pipe(setup) != 0 || ::pipe(marks) != 0) return Fail("pipe");
  std::fflush(stdout);
  // Fork before any thread exists: the child only runs the load.
  pid_t child = ::fork();
  if (child < 0) return Fail("fork");
  if (child == 0) {
    ::close(setup[1]);
    ::close(marks[0]);
    std::_Exit(RunClient(setup[0], marks[1], rate, seconds, conditional));
  }
  ::close(setup[0]);
  ::close(marks[1]);
  return RunServer(setup[1], marks[0], child, monitors);
}
