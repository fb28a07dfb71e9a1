// scheduler_bench: N monitors of one kind, checked and recorded by the real
// scheduler over a real PostgreSQL (or, in probe mode, only checked).
//
//   export DATABASE_URL=postgresql://postgres@127.0.0.1:PORT/postgres
//   scheduler_bench [monitors=10000] [interval_s=20] [measure_s=60] [target=tcp] [mode=record]
//
// Targets: "tcp" connects to listeners of this process on 64 loopback hosts;
// "tcp-nginx", "http", "https" (verified) and "https-noverify" go to a local
// nginx on 127.0.0.1, ports $OSTREL_BENCH_HTTP_PORT and $OSTREL_BENCH_HTTPS_PORT
// (its certificate trusted through $SSL_CERT_FILE). Mode "probe" calls the
// checker directly at the same rate from 25 threads, with no scheduler and no
// database: the probe's own cost. $OSTREL_BENCH_PG_PID (the postmaster) adds
// PostgreSQL's CPU per check.
//
// It lets the first interval pass, then measures for measure_s (rounded up to
// whole intervals): checks per second, CPU per check of this process and of
// PostgreSQL, timer lateness (from the moment a re-armed timer was due to the
// start of its probe, queue wait included) at the 50th and 99th percentile,
// queue-full delays, failed checks, threads and resident memory.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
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
  std::atomic<int64_t> failed{0};  // checks whose heartbeat was not up, over the whole run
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
    const bool heartbeat = message.find("\"type\":\"heartbeat\"") != std::string::npos;
    if (heartbeat && message.find("\"status\":\"up\"") == std::string::npos) ++p_.failed;
    if (p_.measuring && heartbeat) {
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

// CPU seconds of the postmaster pid and its children (the backends).
double PostgresCpuSeconds(long pid) {
  if (pid <= 0) return 0;
  double ticks = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // Fields after the command name: state, ppid, ... utime is the 14th field, stime the 15th.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    if (f.size() < 13) continue;
    if (std::atol(e->d_name) != pid && std::atol(f[1].c_str()) != pid) continue;
    ticks += std::atof(f[11].c_str()) + std::atof(f[12].c_str());
  }
  if (proc) closedir(proc);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A number from /proc/self/status ("Threads", "VmRSS").
long SelfStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

// Counts the queue-full warnings and the checks they delayed; prints the rest.
class WarnCounter final : public logging::Handler {
 public:
  explicit WarnCounter(std::atomic<int64_t>& full) : full_(full) {}
  bool Enabled(logging::Level level) const override { return level >= logging::Level::kWarn; }
  Error Handle(const logging::Record& r) const override {
    if (r.message.find("queue full") != std::string::npos) {
      int64_t delayed = 1;
      for (const auto& a : r.attrs)
        if (a.key == "delayed") delayed = a.value.Int64();
      full_ += delayed;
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

// What the monitors check: their type, and the SQL that builds their config
// (g is the row number) and tls_verify_disabled.
struct TargetKind {
  std::string type;
  std::string config_sql;
  bool verify_disabled = false;
};

std::optional<TargetKind> KindOf(const std::string& target, int listener_port) {
  const char* http = std::getenv("OSTREL_BENCH_HTTP_PORT");
  const char* https = std::getenv("OSTREL_BENCH_HTTPS_PORT");
  const std::string http_port = http ? http : "", https_port = https ? https : "";
  if (target == "tcp")
    return TargetKind{"tcp", "jsonb_build_object('hostname', '127.1.0.' || (g % " + std::to_string(kHosts) +
                                 " + 1), 'port', " + std::to_string(listener_port) + ")"};
  if (target == "tcp-nginx" && !http_port.empty())
    return TargetKind{"tcp", "jsonb_build_object('hostname', '127.0.0.1', 'port', " + http_port + ")"};
  if (target == "http" && !http_port.empty())
    return TargetKind{"http", "jsonb_build_object('url', 'http://127.0.0.1:" + http_port + "/')"};
  if ((target == "https" || target == "https-noverify") && !https_port.empty())
    return TargetKind{"http", "jsonb_build_object('url', 'https://127.0.0.1:" + https_port + "/')",
                      target == "https-noverify"};
  return std::nullopt;
}

checkers::Target ProbeTarget(const TargetKind& kind, const std::string& config, int64_t id) {
  checkers::Target t;
  t.monitor_id = id;
  t.type = kind.type;
  t.config = config;
  t.timeout = 5s;
  t.tls_verify_disabled = kind.verify_disabled;
  return t;
}

// Probe mode: the checker alone, called by 25 threads at monitors/interval
// checks per second in all, for measure seconds.
int RunProbesOnly(const checkers::Checker& checker, const checkers::Target& target, int monitors, int interval,
                  int measure) {
  constexpr int kThreads = 25;
  const double rate = double(monitors) / interval;
  std::atomic<int64_t> checks{0}, failed{0};
  std::atomic<bool> measuring{false};
  const auto start = Clock::now();
  const auto measure_from = start + std::chrono::seconds(interval);
  const auto end = measure_from + std::chrono::seconds(measure);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = t;; i += kThreads) {
        const auto at = start + std::chrono::nanoseconds(static_cast<int64_t>(i * 1e9 / rate));
        if (at >= end) return;
        std::this_thread::sleep_until(at);
        const checkers::Result r = checker.Check(Context::Background(), target);
        if (!measuring) continue;
        ++checks;
        if (!r.success) ++failed;
      }
    });
  }
  std::this_thread::sleep_until(measure_from);
  const double cpu0 = CpuSeconds();
  measuring = true;
  std::this_thread::sleep_until(measure_from + (end - measure_from) / 2);
  const long threads_now = SelfStatus("Threads");
  std::this_thread::sleep_until(end);
  measuring = false;
  const double cpu = CpuSeconds() - cpu0;
  for (auto& th : threads) th.join();
  const int64_t n = checks.load();
  std::printf("checks/s: %.1f (expected %.1f), failed %lld\n", n / double(measure), rate,
              static_cast<long long>(failed.load()));
  std::printf("server cpu ms per check (probe only): %.3f\n", n ? cpu * 1000 / n : 0.0);
  std::printf("threads %ld, rss MiB %.1f\n", threads_now, SelfStatus("VmRSS") / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int monitors = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 20;
  int measure = argc > 3 ? std::atoi(argv[3]) : 60;
  const std::string target = argc > 4 ? argv[4] : "tcp";
  const std::string mode = argc > 5 ? argv[5] : "record";
  if (monitors < 1 || interval < 10 || measure < 1 || (mode != "record" && mode != "probe"))
    return Fail("usage: scheduler_bench [monitors] [interval_s>=10] [measure_s] [target] [record|probe]");

  measure = (measure + interval - 1) / interval * interval;
  std::atomic<int64_t> queue_full{0};
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<WarnCounter>(queue_full)));

  Listeners listeners;
  if (target == "tcp" && !listeners.Open()) return Fail("cannot listen on 127.1.0.x");
  const std::optional<TargetKind> kind = KindOf(target, listeners.Port());
  if (!kind) return Fail("unknown target, or its nginx port is not set: " + target);

  auto policy = netx::DefaultPolicy();
  for (const char* cidr : {"127.1.0.0/24", "127.0.0.1/32"})
    if (Error err = policy->AddAllowedCIDR(cidr)) return Fail(err.Text());
  auto registry = checkers::NewRegistry(policy);
  auto inner = registry->Get(kind->type);
  if (!inner.ok()) return Fail(inner.error().Text());
  std::printf("monitors=%d interval_s=%d measure_s=%d target=%s mode=%s cpus=%u\n", monitors, interval, measure,
              target.c_str(), mode.c_str(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  if (mode == "probe") {
    // The config of row 1; tcp spreads over hosts only through the scheduler's rows.
    std::string config;
    if (kind->type == "http") {
      config = std::string(R"({"url":")") + (target == "http" ? "http" : "https") +
               "://127.0.0.1:" + std::getenv(target == "http" ? "OSTREL_BENCH_HTTP_PORT" : "OSTREL_BENCH_HTTPS_PORT") +
               "/\"}";
    } else {
      const bool own = target == "tcp";
      config = std::string(R"({"hostname":")") + (own ? "127.1.0.1" : "127.0.0.1") + "\",\"port\":" +
               (own ? std::to_string(listeners.Port()) : std::string(std::getenv("OSTREL_BENCH_HTTP_PORT"))) + "}";
    }
    return RunProbesOnly(**inner, ProbeTarget(*kind, config, 1), monitors, interval, measure);
  }

  const Context ctx = Context::Background().WithTimeout(10min);
  auto db = store::testing::TestDatabase::Create(ctx);
  if (!db.ok()) return Fail("test database: " + db.error().Text());
  const std::string insert =
      "INSERT INTO monitors (name, type, config, interval_s, timeout_s, fail_threshold, tls_verify_disabled) "
      "SELECT 'bench-' || g, '" +
      kind->type + "', " + kind->config_sql + ", " + std::to_string(interval) + ", 5, 1, " +
      (kind->verify_disabled ? "true" : "false") + " FROM generate_series(1, " + std::to_string(monitors) + ") g";
  if (auto r = (*db)->Exec(insert); !r.ok()) return Fail("inserting monitors: " + r.error().Text());

  auto st = store::Store::New(ctx, (*db)->AppDsn(), 25, 5, 1h, 30min);  // the server's default pool
  if (!st.ok()) return Fail("store: " + st.error().Text());

  Probe probe(static_cast<size_t>(monitors) + 16, interval);
  registry->Register(kind->type, std::make_shared<TimedChecker>(probe, *inner));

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
  const char* pg_pid_text = std::getenv("OSTREL_BENCH_PG_PID");
  const long pg_pid = pg_pid_text ? std::atol(pg_pid_text) : 0;
  scheduler::Scheduler sched((*st)->Pool(), registry, opts);
  sched.SetBroadcaster(std::make_shared<CountingBroadcaster>(probe));
  if (Error err = sched.Start(Context::Background())) return Fail(err.Text());

  // First checks spread over the first interval; measure from the second.
  std::this_thread::sleep_for(std::chrono::seconds(interval) * 3 / 2);

  const int64_t full_before = queue_full.load();
  const double cpu0 = CpuSeconds();
  const double pg0 = PostgresCpuSeconds(pg_pid);
  const auto t0 = Clock::now();
  probe.measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(measure));
  probe.measuring = false;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const double pg_cpu = PostgresCpuSeconds(pg_pid) - pg0;
  const long threads_now = SelfStatus("Threads");
  const long rss_now = SelfStatus("VmRSS");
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
  std::printf("server cpu ms per check (with recording): %.3f (process total %.2f s over %.1f s)\n",
              checks ? cpu * 1000 / checks : 0.0, cpu, secs);
  if (pg_pid > 0) std::printf("postgres cpu ms per check: %.3f\n", checks ? pg_cpu * 1000 / checks : 0.0);
  std::printf("timer lateness ms: p50 %.2f  p99 %.2f  max %.2f  (samples %zu)\n", pct(late, 0.50), pct(late, 0.99),
              pct(late, 1.0), late.size());
  std::printf("probe ms: p50 %.2f  p99 %.2f; recording ms: p50 %.2f  p99 %.2f\n", pct(probes, 0.5), pct(probes, 0.99),
              pct(records, 0.5), pct(records, 0.99));
  std::printf("queue-full delays: first interval %lld, during measurement %lld\n", static_cast<long long>(full_before),
              static_cast<long long>(queue_full.load() - full_before));
  std::printf("checks not up (whole run): %lld\n", static_cast<long long>(probe.failed.load()));
  std::printf("threads %ld, rss MiB %.1f, peak rss MiB %.1f\n", threads_now, rss_now / 1024.0, ru.ru_maxrss / 1024.0);
  return 0;
}
