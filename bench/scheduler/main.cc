// scheduler_bench: N "tcp" monitors against local listeners, checked and
// recorded by the real scheduler over a real PostgreSQL.
//
//   export DATABASE_URL=postgresql://postgres@127.0.0.1:PORT/postgres
//   scheduler_bench [monitors=10000] [interval_s=20] [measure_s=60]
//
// It lets the first wave pass, then measures for measure_s (rounded up to
// whole intervals):
// checks recorded per second, process CPU seconds per 1,000 checks (this
// process only, not PostgreSQL), timer lateness (from the moment a re-armed
// timer was due to the start of its probe, queue wait included) at the 50th
// and 99th percentile, queue-full warnings, and the peak resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/checkers/registry.h"
#include "server/internal/logging/log.h"
#include "server/internal/netx/policy.h"
#include "server/internal/scheduler/jitter.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/store/testing/test_database.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kHosts = 64;  // spread over hosts: the limiter allows 4 probes per host

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Accepts and closes connections on 127.1.0.1 .. 127.1.0.kHosts, one port.
class Listeners {
 public:
  bool Open() {
    ep_ = epoll_create1(0);
    for (int h = 1; h <= kHosts; ++h) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      inet_pton(AF_INET, ("127.1.0." + std::to_string(h)).c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) return false;
      if (port_ == 0) {
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  ~Listeners() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) close(fd);
    if (ep_ >= 0) close(ep_);
  }
  int Port() const { return port_; }

 private:
  void Run() {
    epoll_event evs[64];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        while (true) {
          int c = accept4(evs[i].data.fd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          close(c);
        }
      }
    }
  }
  int ep_ = -1;
  int port_ = 0;
  std::vector<int> fds_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Measurement state shared by the broadcaster, the random source and the
// checker wrapper. A worker records a check, broadcasts it and then re-arms
// the monitor, all on its own thread: so the random draw that follows a
// broadcast on a thread belongs to the monitor just broadcast, and tells
// when its timer is due.
struct Probe {
  explicit Probe(size_t n, int32_t interval) : due(n + 1), interval_s(interval) {}
  std::vector<std::atomic<int64_t>> due;  // by monitor id; 0: unknown
  int32_t interval_s;
  std::atomic<bool> measuring{false};
  std::atomic<int64_t> recorded{0};
  std::mutex mu;
  // guarded by mu:
  std::vector<int64_t> lateness_ns;
  std::vector<int64_t> probe_ns;   // the checker's own time
  std::vector<int64_t> record_ns;  // from the probe's end to the heartbeat's broadcast
};
thread_local int64_t t_last_broadcast = 0;
thread_local int64_t t_probe_end = 0;

class CountingBroadcaster final : public monitors::Broadcaster {
 public:
  explicit CountingBroadcaster(Probe& p) : p_(p) {}
  void Broadcast(std::string message) override {
    auto at = message.find("\"monitor_id\":");
    if (at != std::string::npos) t_last_broadcast = std::strtoll(message.c_str() + at + 13, nullptr, 10);
    if (p_.measuring && message.find("\"type\":\"heartbeat\"") != std::string::npos) {
      ++p_.recorded;
      if (t_probe_end != 0) {
        std::lock_guard lock(p_.mu);
        p_.record_ns.push_back(NowNs() - t_probe_end);
      }
    }
    t_probe_end = 0;
  }

 private:
  Probe& p_;
};

class TimedChecker final : public checkers::Checker {
 public:
  TimedChecker(Probe& p, std::shared_ptr<checkers::Checker> inner) : p_(p), inner_(std::move(inner)) {}
  checkers::Result Check(const Context& ctx, const checkers::Target& t) const override {
    const int64_t now = NowNs();
    if (t.monitor_id > 0 && static_cast<size_t>(t.monitor_id) < p_.due.size()) {
      int64_t due = p_.due[t.monitor_id].exchange(0);
      if (due != 0 && p_.measuring) {
        std::lock_guard lock(p_.mu);
        p_.lateness_ns.push_back(std::max<int64_t>(now - due, 0));
      }
    }
    checkers::Result r = inner_->Check(ctx, t);
    t_probe_end = NowNs();
    if (p_.measuring) {
      std::lock_guard lock(p_.mu);
      p_.probe_ns.push_back(t_probe_end - now);
    }
    return r;
  }

 private:
  Probe& p_;
  std::shared_ptr<checkers::Checker> inner_;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

class WarnCounter final : public logging::Handler {
 public:
  explicit WarnCounter(std::atomic<int64_t>& full) : full_(full) {}
  bool Enabled(logging::Level level) const override { return level >= logging::Level::kWarn; }
  Error Handle(const logging::Record& r) const override {
    if (r.message.find("queue full") != std::string::npos) {
      ++full_;
    } else {
      std::fprintf(stderr, "%s %s\n", std::string(logging::LevelName(r.level)).c_str(), r.message.c_str());
    }
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<WarnCounter>(full_);
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return std::make_shared<WarnCounter>(full_);
  }

 private:
  std::atomic<int64_t>& full_;
};

int Fail(const std::string& what) {
  std::fprintf(stderr, "scheduler_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int monitors = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 20;
  int measure = argc > 3 ? std::atoi(argv[3]) : 60;
  if (monitors < 1 || interval < 10 || measure < 1)
    return Fail("usage: scheduler_bench [monitors] [interval_s>=10] [measure_s]");

  measure = (measure + interval - 1) / interval * interval;
  std::atomic<int64_t> queue_full{0};
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<WarnCounter>(queue_full)));

  Listeners targets;
  if (!targets.Open()) return Fail("cannot listen on 127.1.0.x");

  const Context ctx = Context::Background().WithTimeout(10min);
  auto db = store::testing::TestDatabase::Create(ctx);
  if (!db.ok()) return Fail("test database: " + db.error().Text());
  const std::string insert =
      "INSERT INTO monitors (name, type, config, interval_s, timeout_s, fail_threshold) "
      "SELECT 'bench-' || g, 'tcp', jsonb_build_object('hostname', '127.1.0.' || (g % " +
      std::to_string(kHosts) + " + 1), 'port', " + std::to_string(targets.Port()) + "), " + std::to_string(interval) +
      ", 5, 1 FROM generate_series(1, " + std::to_string(monitors) + ") g";
  if (auto r = (*db)->Exec(insert); !r.ok()) return Fail("inserting monitors: " + r.error().Text());

  auto st = store::Store::New(ctx, (*db)->AppDsn(), 25, 5, 1h, 30min);  // the server's default pool
  if (!st.ok()) return Fail("store: " + st.error().Text());

  Probe probe(static_cast<size_t>(monitors) + 16, interval);
  auto policy = netx::DefaultPolicy();
  if (Error err = policy->AddAllowedCIDR("127.1.0.0/24")) return Fail(err.Text());
  auto registry = checkers::NewRegistry(policy);
  auto tcp = registry->Get("tcp");
  if (!tcp.ok()) return Fail(tcp.error().Text());
  registry->Register("tcp", std::make_shared<TimedChecker>(probe, *tcp));

  scheduler::Options opts;  // 25 workers, queue of 5000, as the server runs it
  opts.random = [&probe](uint64_t& out) {
    if (!scheduler::CryptoRandom(out)) out = 0;
    const int64_t id = std::exchange(t_last_broadcast, 0);
    if (id > 0 && static_cast<size_t>(id) < probe.due.size()) {
      const uint64_t bits = out;
      auto delay = scheduler::CalculateJitter(probe.interval_s, [bits](uint64_t& o) {
        o = bits;
        return true;
      });
      probe.due[id] = NowNs() + delay.count();
    }
    return true;
  };
  scheduler::Scheduler sched(&(*st)->Pool(), registry, opts);
  sched.SetBroadcaster(std::make_shared<CountingBroadcaster>(probe));
  if (Error err = sched.Start(Context::Background())) return Fail(err.Text());

  std::printf("monitors=%d interval_s=%d measure_s=%d cpus=%u\n", monitors, interval, measure,
              std::thread::hardware_concurrency());
  std::fflush(stdout);
  // Every monitor starts at once, so checks come in waves one interval apart
  // that only slowly smear out: measure whole intervals between two waves.
  std::this_thread::sleep_for(std::chrono::seconds(interval) * 3 / 2);

  const int64_t full_before = queue_full.load();
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  probe.measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(measure));
  probe.measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  sched.Stop();
  (*st)->Close();

  std::vector<int64_t> late, probes, records;
  {
    std::lock_guard lock(probe.mu);
    late = probe.lateness_ns;
    probes = probe.probe_ns;
    records = probe.record_ns;
  }
  // Milliseconds at a percentile of v (sorted here).
  auto pct = [](std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))] / 1e6;
  };
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const int64_t checks = probe.recorded.load();
  std::printf("checks recorded/s: %.1f (expected %.1f)\n", checks / secs, double(monitors) / interval);
  std::printf("cpu s per 1000 checks: %.3f (process total %.2f s over %.1f s)\n", checks ? cpu * 1000 / checks : 0.0,
              cpu, secs);
  std::printf("timer lateness ms: p50 %.2f  p99 %.2f  max %.2f  (samples %zu)\n", pct(late, 0.50), pct(late, 0.99),
              pct(late, 1.0), late.size());
  std::printf("probe ms: p50 %.2f  p99 %.2f; recording ms: p50 %.2f  p99 %.2f\n", pct(probes, 0.5), pct(probes, 0.99),
              pct(records, 0.5), pct(records, 0.99));
  std::printf("queue full warnings: first wave %lld, during measurement %lld\n", static_cast<long long>(full_before),
              static_cast<long long>(queue_full.load() - full_before));
  std::printf("peak rss MiB: %.1f\n", ru.ru_maxrss / 1024.0);
  return 0;
}
