#include "server/internal/hub/hub.h"

#include <mutex>
#include <optional>
#include <thread>

#include "core/pkg/runtime/json.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/origin.h"
#include "server/internal/auth/principal.h"
#include "server/internal/logging/log.h"
#include "server/internal/store/gen/queries.h"

namespace ostrel::hub {

namespace {

constexpr char kPermission[] = "monitor:read";

// The decimal integer a text begins with, when it is one greater than 0.
std::optional<int64_t> LeadingPositive(std::string_view s) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (i == 0 || v <= 0) return std::nullopt;
  return v;
}

struct AuthFrame {
  std::string type;
  std::string token;
};

Error FromJson(const json::Value& v, AuthFrame& out) {
  json::ObjectReader r(v, "AuthFrame");
  r.Field("type", out.type).Field("token", out.token);
  return r.Finish();
}

}  // namespace

struct Hub::Client {
  explicit Client(std::shared_ptr<httpd::WebSocket> c) : conn(std::move(c)) {}

  // Its outbound queue (bounded by send_capacity at each offer) is written
  // out by the transport; nothing here waits for it.
  const std::shared_ptr<httpd::WebSocket> conn;
  int64_t user_id = 0;
  std::string role = "user";

  std::mutex mu;
  // guarded by mu: the current one-second window of inbound messages
  std::chrono::steady_clock::time_point last_msg_time = std::chrono::steady_clock::now();
  int msg_count = 0;
};

Hub::Hub(store::pg::Pool* pool, auth::Service* service, Options options)
    : pool_(pool), service_(service), opts_(std::move(options)), broadcast_(opts_.broadcast_capacity) {}

Hub::~Hub() { CloseAll(); }

std::shared_ptr<Hub> NewHub(store::pg::Pool* pool, auth::Service* service) {
  return std::make_shared<Hub>(pool, service, Options{});
}

void Hub::Broadcast(std::string message) {
  if (!broadcast_.TryPush(std::make_shared<const std::string>(std::move(message)))) {
    logging::Warn("WebSocket broadcast buffer full, event dropped from stream");
  }
}

void Hub::Run(const Context& ctx) {
  while (auto message = broadcast_.Pop(ctx)) BroadcastMessage(*message);
  CloseAll();
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void Hub::BroadcastMessage(const std::shared_ptr<const std::string>& message) {
  std::vector<std::shared_ptr<Client>> targets;
  std::vector<httpd::WebSocket*> conns;
  {
    std::shared_lock lock(mu_);
    targets.reserve(clients_.size());
    conns.reserve(clients_.size());
    for (const auto& [key, c] : clients_) {
      targets.push_back(c);
      conns.push_back(c->conn.get());
    }
  }
  // Outside the read lock: unregistering takes it for writing. A client
  // unregistered meanwhile still holds its connection through targets.
  for (size_t i : httpd::TrySendAll(conns, message, opts_.send_capacity)) {
    targets[i]->conn->Close(1008, "slow consumer evicted");
    Unregister(targets[i]);
  }
}

Error Hub::Register(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  if (clients_.size() >= opts_.max_clients) return Error::New("global websocket connection capacity reached");
  if (user_conns_[c->user_id] >= opts_.max_per_user) {
    return Error::New("maximum concurrent websocket connections exceeded for user");
  }
  clients_[c.get()] = c;
  ++user_conns_[c->user_id];
  return {};
}

void Hub::Unregister(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  if (clients_.erase(c.get()) == 0) return;
  auto it = user_conns_.find(c->user_id);
  if (it != user_conns_.end() && --it->second == 0) user_conns_.erase(it);
}

bool Hub::IsRegistered(const Client* c) const {
  std::shared_lock lock(mu_);
  return clients_.count(c) > 0;
}

void Hub::CloseAll() {
  std::unique_lock lock(mu_);
  for (const auto& [key, c] : clients_) {
    c->conn->Close(1001, "server shutting down");
  }
  clients_.clear();
  user_conns_.clear();
}

bool Hub::IsOriginAllowed(std::string_view origin, std::string_view host) const {
  if (origin.empty()) return true;
  auto parsed = auth::ParseOriginHost(origin);
  if (parsed && parsed->authority == host) return true;
  return IsAllowedOrigin(origin);
}

bool Hub::IsAllowedOrigin(std::string_view origin) const {
  auto parsed = auth::ParseOriginHost(origin);
  if (!parsed) return false;
  for (const auto& h : opts_.allowed_hosts) {
    if (h == "*" || h == parsed->authority || h == parsed->hostname) return true;
  }
  return false;
}

std::optional<auth::Principal> Hub::WaitForFirstFrameAuth(const Context& ctx, Client& c, std::string_view peer) {
  Context wait = ctx.WithTimeout(opts_.auth_timeout);
  auto frame = c.conn->Read(wait);
  wait.Cancel();
  if (!frame.ok()) return std::nullopt;
  AuthFrame f;
  auto v = json::Parse(*frame);
  if (!v.ok() || FromJson(*v, f)) return std::nullopt;
  if (f.type != "auth" || f.token.empty() || service_ == nullptr) return std::nullopt;
  auto p = service_->AuthenticateToken(ctx, f.token, peer);
  if (!p.ok()) return std::nullopt;
  return std::move(*p);
}

void Hub::ReplayMissedEvents(const Context& ctx, const std::shared_ptr<Client>& c, int64_t seq) {
  store::gen::Queries q(*pool_);
  auto events = q.ListEventsSince(ctx, {.seq = seq, .limit = opts_.replay_limit});
  if (!events.ok()) return;
  for (const auto& e : *events) {
    auto payload = json::Parse(e.payload);
    if (!payload.ok()) continue;
    json::Writer w;
    w.BeginObject();
    w.Field("at", e.at ? e.at->Local().Rfc3339() : std::string());
    w.Field("payload", *payload);
    w.Field("seq", e.seq);
    w.Field("type", e.type);
    w.EndObject();
    auto text = std::move(w).Finish();
    if (!text.ok()) continue;
    if (ctx.Err() || !IsRegistered(c.get())) return;
    // One at a time, each written before the next: the replay waits for the
    // connection instead of filling the queue the live messages need.
    Context write = ctx.WithTimeout(opts_.write_timeout);
    Error err = c->conn->Write(write, *text);
    write.Cancel();
    if (err) return;
  }
}

// Reads until the connection ends, and keeps it alive: a ping every
// ping_interval, whose pong must come within write_timeout. Reading on
// meanwhile lets the transport see the pong.
void Hub::ReadPump(const Context& ctx, const std::shared_ptr<Client>& c) {
  using Clock = std::chrono::steady_clock;
  auto ping_at = Clock::now() + opts_.ping_interval;
  std::optional<Clock::time_point> pong_by;
  uint64_t pongs_before = 0;
  while (true) {
    Context wait = ctx.WithDeadline(pong_by ? *pong_by : ping_at);
    auto message = c->conn->Read(wait);
    bool timed_out = !message.ok() && wait.Err() && !ctx.Err();
    wait.Cancel();
    if (timed_out) {
      auto now = Clock::now();
      if (pong_by && now >= *pong_by) {
        if (c->conn->Pongs() == pongs_before) break;
        pong_by.reset();
      }
      if (!pong_by && now >= ping_at) {
        pongs_before = c->conn->Pongs();
        c->conn->SendPing();
        pong_by = now + opts_.write_timeout;
        ping_at = now + opts_.ping_interval;
      }
      continue;
    }
    if (!message.ok()) break;
    std::lock_guard lock(c->mu);
    auto now = Clock::now();
    if (now - c->last_msg_time <= std::chrono::seconds(1)) {
      if (++c->msg_count > opts_.max_messages_per_second) {
        c->conn->Close(1008, "rate limit exceeded");
        break;
      }
    } else {
      c->last_msg_time = now;
      c->msg_count = 1;
    }
  }
  Unregister(c);
  c->conn->Close(1000, "");
}

httpd::Response Hub::ServeHTTP(httpd::Request& req) {
  if (!IsOriginAllowed(req.headers.Get("Origin"), req.host)) return httpd::Response::Text(403, "Forbidden origin");
  for (const char* name : {"token", "api_key", "session"}) {
    if (!req.QueryValue(name).empty()) return httpd::Response::Text(400, "Credentials forbidden in query string");
  }
  std::optional<auth::Principal> principal;
  if (const auth::Principal* p = auth::PrincipalFromRequest(req)) {
    if (!p->HasPermission(kPermission)) return httpd::Response::PlainError(403, "forbidden");
    principal = *p;
  }

  httpd::WebSocketOptions ws_opts;
  ws_opts.read_limit = 65536;
  auto conn = req.AcceptWebSocket(ws_opts);
  if (!conn.ok()) {
    logging::Error("WebSocket accept failed", {{"error", conn.error()}});
    return {};
  }
  auto c = std::make_shared<Client>(*conn);

  if (!principal) {
    // The same client address as the bearer route through the middleware:
    // the peer's IP without its port.
    principal = WaitForFirstFrameAuth(req.ctx, *c, auth::CleanIPAddress(req.remote_addr));
    if (!principal || !principal->HasPermission(kPermission)) {
      c->conn->Close(1008, "first frame authentication failed");
      return {};
    }
  }
  c->user_id = principal->user_id;
  c->role = principal->role;

  if (Error err = Register(c)) {
    c->conn->Close(1008, err.Text());
    return {};
  }

  // The replay ends with the request or when the reader returns; live
  // messages need no thread of their own.
  Context conn_ctx = req.ctx.WithCancel();
  std::thread replay;
  if (auto seq = LeadingPositive(req.QueryValue("resume_seq")); seq && pool_ != nullptr) {
    replay = std::thread([this, conn_ctx, c, s = *seq] {
      try {
        ReplayMissedEvents(conn_ctx, c, s);
      } catch (const std::exception& e) {
        logging::Error("WebSocket replay failed", {{"error", e.what()}});
      } catch (...) {
        logging::Error("WebSocket replay failed");
      }
    });
  }
  ReadPump(conn_ctx, c);
  conn_ctx.Cancel();
  if (replay.joinable()) replay.join();
  return {};
}

}  // namespace ostrel::hub
