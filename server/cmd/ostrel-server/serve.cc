// serve: start-up in a fixed order, HTTP until the stop signal, and shut-down
// in the reverse order (HTTP server, then scheduler, then pool).
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/pkg/runtime/process.h"
#include "core/pkg/version/version.h"
#include "server/cmd/ostrel-server/commands.h"
#include "server/cmd/ostrel-server/database.h"
#include "server/cmd/ostrel-server/first_admin.h"
#include "server/internal/api/middleware.h"
#include "server/internal/api/router.h"
#include "server/internal/auth/service.h"
#include "server/internal/checkers/push.h"
#include "server/internal/checkers/registry.h"
#include "server/internal/config/config.h"
#include "server/internal/httpd/server.h"
#include "server/internal/hub/hub.h"
#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/log.h"
#include "server/internal/logging/redacting_handler.h"
#include "server/internal/monitors/broadcaster.h"
#include "server/internal/netx/ip.h"
#include "server/internal/netx/policy.h"
#include "server/internal/scheduler/scheduler.h"
#include "server/internal/secret/box.h"

namespace ostrel::servercmd {

namespace {

// How long a stop may take, from the signal to the end of the process.
constexpr auto kGracefulStopLimit = std::chrono::seconds(15);
// What the way out after the HTTP server (hub, scheduler, pool) may take of
// it: requests still running when the rest has passed are abandoned.
constexpr auto kWayOutLimit = std::chrono::seconds(2);

// Steps arranged for the way out, run in reverse order of arrangement.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// The listener task's one-slot error queue: the task offers at most one error
// and never blocks; the main task waits for it or for the stop signal.
class ErrorSlot {
 public:
  void Offer(Error err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(err);
    cv_.notify_all();
  }

  // The listener's error, or nullopt once ctx has ended.
  std::optional<Error> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (ostrel::Wait(ctx, lock, cv_, [&] { return static_cast<bool>(err_); })) return err_;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Error err_;  // guarded by mu_
};

// Once the stop has begun, ends the process when the graceful limit has
// passed, whatever still runs: a handler that ignores its cancelled context,
// or a check the scheduler waits for, must not keep a stopping server alive.
// Disarmed when serve returns in time.
class StopWatchdog {
 public:
  StopWatchdog() = default;
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;
  ~StopWatchdog() {
    {
      std::lock_guard lock(mu_);
      disarmed_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void Arm(std::chrono::steady_clock::duration limit) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
      // The line the command itself prints for a stop that ran out of time.
      static constexpr std::string_view kLine = "server error: graceful shutdown error: context deadline exceeded\n";
      (void)!::write(STDERR_FILENO, kLine.data(), kLine.size());
      ::_exit(1);
    });
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool disarmed_ = false;  // guarded by mu_
};

// Joins the listener task before the server it serves is destroyed.
struct ListenerTask {
  std::thread thread;
  ~ListenerTask() {
    if (thread.joinable()) thread.join();
  }
};

// A wildcard host ("0.0.0.0", "::" or none) listens on every local address,
// IPv6 included, so that clients resolving localhost to ::1 get through.
std::string BindAddress(const config::Config& cfg) {
  if (cfg.host.empty() || cfg.host == "0.0.0.0" || cfg.host == "::") return ":" + std::to_string(cfg.port);
  return cfg.ListenAddress();
}

void InstallLogger(logging::Level level) {
  auto json = std::make_shared<logging::JsonHandler>(logging::FdSink(STDOUT_FILENO), level);
  logging::SetDefault(std::make_shared<logging::Logger>(std::make_shared<logging::RedactingHandler>(json)));
}

// Everything serve builds, owned here and handed out by reference. The box,
// the policy and the registry are shared because what is built over them
// keeps them: the service and the scheduler the box, every checker the
// policy, the scheduler the registry. The hub is shared with its sessions
// and the scheduler, which broadcasts through it.
struct Parts {
  std::unique_ptr<Database> db;  // null: serving without a database
  std::shared_ptr<const secret::Box> box;
  std::shared_ptr<const netx::Policy> policy;
  std::shared_ptr<checkers::Registry> registry;
  // Built over the database only, by StartDatabaseComponents.
  std::unique_ptr<auth::Service> service;
  std::shared_ptr<hub::Hub> hub;
  std::unique_ptr<std::thread> hub_loop;
  std::unique_ptr<scheduler::Scheduler> scheduler;

  // Ends the hub's loop, which closes every connection and takes no more;
  // once only. ctx: the process context the loop runs under.
  void StopHub(const Context& ctx) {
    ctx.Cancel();
    if (hub_loop && hub_loop->joinable()) hub_loop->join();
  }
};

// The box, the policy and the registry over it: what every start-up has.
Error BuildBaseParts(const config::Config& cfg, Parts& parts) {
  auto box = secret::NewBox(cfg.primary_master_key_id, cfg.master_keys);
  if (!box.ok()) return Error::Wrap("initializing secret box", box.error());
  parts.box = std::make_shared<const secret::Box>(std::move(*box));

  auto policy = netx::NewPolicyFromConfig(cfg.denied_cidrs, cfg.allowed_cidrs);
  if (!policy.ok()) return Error::Wrap("initializing network egress policy", policy.error());
  logging::Info("initialized network egress policy",
                {{"denied_cidrs", cfg.denied_cidrs.size()}, {"allowed_cidrs", cfg.allowed_cidrs.size()}});
  if ((*policy)->ConfiguredAllowedCount() == 0 && (*policy)->ValidateAddr(*netx::IpAddr::Parse("127.0.0.1"))) {
    logging::Info(
        "probes may not reach services on this host (loopback is refused); OSTREL_NETX_ALLOWED_CIDRS allows them, "
        "e.g. 127.0.0.0/8,::1/128");
  }
  parts.policy = std::move(*policy);
  parts.registry = checkers::NewRegistry(parts.policy);
  return {};
}

// The components built over the database, in this order: the
// authentication service (over the store's query set and the box), the
// event hub with its loop task, and the scheduler with the hub as its
// broadcaster. A scheduler that fails to start is only a warning; one that
// started gets its Stop arranged on the way out.
void StartDatabaseComponents(const Context& ctx, Parts& parts, Deferred& deferred) {
  store::Store& store = parts.db->Store();
  parts.service = auth::NewService(store.Pool(), parts.box);
  parts.hub = hub::NewHub(store.Pool(), *parts.service);
  // The loop ends with the process context, closing every connection first.
  parts.hub_loop = std::make_unique<std::thread>([&hub = *parts.hub, ctx] {
    try {
      hub.Run(ctx);
    } catch (const std::exception& e) {
      logging::Error("event hub stopped unexpectedly", {{"error", e.what()}});
    } catch (...) {
      logging::Error("event hub stopped unexpectedly");
    }
  });
  deferred.Add([&parts, ctx] { parts.StopHub(ctx); });  // also on the ways out before the HTTP server
  parts.scheduler = scheduler::NewScheduler(store.Pool(), parts.registry, parts.box);
  parts.scheduler->SetBroadcaster(parts.hub);
  if (Error err = parts.scheduler->Start(ctx)) {
    logging::Warn("could not start monitor scheduler", {{"error", err}});
  } else {
    deferred.Add([&s = *parts.scheduler] { s.Stop(); });
  }
}

api::RouterDeps RouterDepsOf(const Parts& parts, const config::Config& cfg) {
  api::RouterDeps deps(*parts.box, *parts.registry);
  if (parts.db) {
    deps.readiness = [&db = *parts.db](const Context& probe_ctx) { return db.Ping(probe_ctx); };
    deps.database.emplace(api::DatabaseParts{*parts.service, parts.db->Store().Queries(), *parts.scheduler});
  }
  if (parts.hub) {
    deps.hub = [&hub = *parts.hub](httpd::Request& req) { return hub.ServeHTTP(req); };
  }
  deps.secure_cookies = cfg.secure_cookies;
  deps.trusted_proxies = cfg.trusted_proxies;
  return deps;
}

// A taken address is the usual mistake: a second server started beside the
// first. The operator learns which address, and how to pick another.
Error ListenFailure(const config::Config& cfg, const Error& err) {
  if (!err.Is(httpd::ErrAddressInUse())) return err;
  return Error::WithCauses(
      cfg.ListenAddress() + " is in use: another server may be running there (OSTREL_PORT changes the port)", {err});
}

// Serves HTTP until the stop signal ends ctx (or the listener fails), then
// stops gracefully within kGracefulStopLimit, watched by watchdog.
Error ServeHttp(const Context& ctx, const config::Config& cfg, Parts& parts, StopWatchdog& watchdog) {
  httpd::ServerOptions opts;
  opts.addr = BindAddress(cfg);
  opts.handler = api::NewRouter(RouterDepsOf(parts, cfg));
  opts.own_answer_headers = api::ApplySecurityHeaders;
  opts.own_lane = api::IsHealthProbe;
  auto listening = httpd::Server::Listen(std::move(opts));
  if (!listening.ok()) return Error::Wrap("http server failure", ListenFailure(cfg, listening.error()));
  std::unique_ptr<httpd::Server> server = std::move(*listening);
  // The hub's connections are the server's sessions, which must not outlive
  // it: declared after server, this stops the hub before server goes.
  struct HubStop {
    Parts& parts;
    const Context& ctx;
    ~HubStop() { parts.StopHub(ctx); }
  } hub_stop{parts, ctx};
  // While no administrator exists: only once the address is ours, so that a
  // second server started by mistake cannot replace the token the first printed.
  if (parts.service) OfferFirstAdminSetup(ctx, *parts.service, cfg.server_command, stderr);
  ErrorSlot listener_error;
  ListenerTask listener;  // joined before server is destroyed
  logging::Info("http server listening", {{"addr", cfg.ListenAddress()}});
  listener.thread = std::thread([&server, &listener_error] {
    try {
      Error err = server->Serve();
      if (err && !err.Is(httpd::ErrServerClosed())) listener_error.Offer(err);
    } catch (const std::exception& e) {
      listener_error.Offer(Error::New(std::string("http server stopped unexpectedly: ") + e.what()));
    } catch (...) {
      listener_error.Offer(Error::New("http server stopped unexpectedly"));
    }
  });

  if (auto err = listener_error.Wait(ctx)) return Error::Wrap("http server failure", *err);

  logging::Info("graceful shutdown initiated");
  // Sign-ins waiting out their delay go on now, and those waiting for a
  // hashing slot are answered 503, rather than making the stop wait for
  // each delay and hash in turn.
  if (parts.service) parts.service->StopWaiting();
  watchdog.Arm(kGracefulStopLimit);
  Context stop_ctx = Context::Background().WithTimeout(kGracefulStopLimit - kWayOutLimit);
  if (Error err = server->Shutdown(stop_ctx)) return Error::Wrap("graceful shutdown error", err);
  logging::Info("server stopped gracefully");
  return {};
}

}  // namespace

Error RunServe() {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());

  InstallLogger(cfg->log_level);
  logging::Info(
      "starting ostrel-server",
      {{"version", version::Short()}, {"build", version::Get().build}, {"host", cfg->host}, {"port", cfg->port}});

  // Declared first, so that it is disarmed last.
  StopWatchdog watchdog;
  // The stop signal cancels the process context; every task below ends with it.
  Context ctx = Context::Background().WithCancel();
  SignalWatcher watcher(ctx);
  // Declared before the way-out steps, so that every part outlives them and
  // the HTTP server (inside ServeHttp) using them.
  Parts parts;
  Deferred deferred;
  deferred.Add([ctx] { ctx.Cancel(); });

  if (auto connected = Database::Connect(ctx, *cfg); connected.ok()) {
    parts.db = std::move(*connected);
    deferred.Add([&db = *parts.db] { db.Close(); });
  } else {
    logging::Warn("database unavailable; serving without database-backed features until restart",
                  {{"error", cfg->Scrub(connected.error())}});
  }
  if (Error err = BuildBaseParts(*cfg, parts)) return err;
  if (parts.db) StartDatabaseComponents(ctx, parts, deferred);
  return ServeHttp(ctx, *cfg, parts, watchdog);
}

}  // namespace ostrel::servercmd
