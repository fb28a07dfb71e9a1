/*
 * Delivers broadcast messages to WebSocket clients and lets those clients in. ServeHTTP checks and
 * upgrades a request; a signed-in client goes straight to Admit, while another waits in pending_
 * until FinishFirstFrameAuth has checked its first frame. Messages pass from Broadcast through the
 * queue to Run, and BroadcastMessage offers them to the clients in clients_. The transport reports
 * back through Client, on other threads, so the tables and their counts change together under mu_.
 */
#include "server/internal/hub/hub.h"

#include <mutex>
#include <optional>

#include "core/pkg/runtime/json.h"
#include "server/internal/auth/client_address.h"
#include "server/internal/auth/origin.h"
#include "server/internal/auth/principal.h"
#include "server/internal/logging/log.h"
#include "server/internal/store/gen/queries.h"

namespace ostrel::hub {

namespace {

// Required on both ways in, from the request's principal and from the first frame's token.
constexpr char kPermission[] = "monitor:read";

// The decimal integer a text begins with, when it is one greater than 0.
std::optional<int64_t> LeadingPositive(std::string_view s) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so v cannot overflow: at 922337203685477580 a further 7 gives
    // exactly INT64_MAX, while an 8 is refused.
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  // "12abc" gives 12; "abc", "-5", "0" and an empty text give nothing, which means no replay.
  if (i == 0 || v <= 0) return std::nullopt;
  return v;
}

struct AuthFrame {
  std::string type;
  std::string token;
};

// An error here makes AuthenticateFirstFrame turn the frame down before it looks at the type or
// the token.
Error FromJson(const json::Value& v, AuthFrame& out) {
  json::ObjectReader r(v, "AuthFrame");
  r.Field("type", out.type).Field("token", out.token);
  return r.Finish();
}

}  // namespace

// A connection's reports go to the hub; the hub's tables own the client
// (the transport holds it weakly), so dropping it ends the reports.
struct Hub::Client final : httpd::WebSocketHandler, std::enable_shared_from_this<Client> {
  Client(Hub* h, std::shared_ptr<httpd::WebSocket> c, std::string address, std::optional<int64_t> seq, bool signed_in)
      : hub(h), conn(std::move(c)), peer(std::move(address)), resume_seq(seq), needs_first_frame(!signed_in) {}

  // Passes an owning pointer, so that a sign-in job can keep the client alive after the tables
  // have dropped it.
  void OnMessage(std::string message) override { hub->OnMessage(shared_from_this(), std::move(message)); }
  void OnControlFrame() override { hub->CountInbound(shared_from_this()); }
  void OnFirstMessageTimeout() override { hub->OnFirstMessageTimeout(*this); }
  void OnEnd() override { hub->Forget(*this); }

  // Not owned: the hub has to outlive the callbacks and blocking jobs that use it.
  Hub* const hub;
  // Its outbound queue (bounded by send_capacity at each offer) is written
  // out by the transport; nothing here waits for it.
  const std::shared_ptr<httpd::WebSocket> conn;
  // Also the key into pending_per_address_. It must not change, or the count lowered later would
  // not be the one that was raised.
  const std::string peer;  // the client's IP address, without port
  const std::optional<int64_t> resume_seq;
  const bool needs_first_frame;  // its request carried no credentials
  // Ends with the connection; the replay runs under it.
  const Context ctx = Context::Background().WithCancel();
  // Set before registering:
  int64_t user_id = 0;
  std::string role = "user";

  // guarded by the hub's mu_: the connection is over and must not be
  // registered any more.
  bool gone = false;

  // On the connection's strand only: whether the first frame came, and the
  // current one-second window of inbound frames (messages and controls).
  bool first_frame_seen = false;
  // Start of the window, not the time of the latest message; CountInbound moves it only when a new
  // window opens.
  std::chrono::steady_clock::time_point last_msg_time = std::chrono::steady_clock::now();
  int msg_count = 0;
};

// broadcast_ reads its capacity from opts_, not from the moved-from parameter, which works because
// opts_ is declared before it.
Hub::Hub(store::pg::Pool& pool, auth::Service& service, Options options)
    : pool_(pool), service_(service), opts_(std::move(options)), broadcast_(opts_.broadcast_capacity) {}

Hub::~Hub() { CloseAll(); }

std::shared_ptr<Hub> NewHub(store::pg::Pool& pool, auth::Service& service) {
  return std::make_shared<Hub>(pool, service, Options{});
}

// The text is put into one shared constant string, so fanning it out needs no copy of it per
// client.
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

size_t Hub::PendingCount() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

// Copies the client list under the shared lock and sends after releasing it, so that registering
// and ending connections do not wait for the sends.
void Hub::BroadcastMessage(const std::shared_ptr<const std::string>& message) {
  std::vector<std::shared_ptr<Client>> targets;
  std::vector<httpd::WebSocket*> conns;
  {
    std::shared_lock lock(mu_);
    targets.reserve(clients_.size());
    conns.reserve(clients_.size());
    // The two vectors grow in step: TrySendAll answers with indexes into conns, and the same index
    // finds the client in targets.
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

Error Hub::AddPending(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  if (closed_) return Error::New("server shutting down");
  if (pending_.size() >= opts_.max_pending) return Error::New("unauthenticated websocket connection capacity reached");
  size_t& from_address = pending_per_address_[c->peer];
  if (from_address >= opts_.max_pending_per_address) {
    // The lookup above inserted a zero for a new address. It is taken out again so that a refusal
    // leaves no empty entry; this happens only when the limit itself is 0.
    if (from_address == 0) pending_per_address_.erase(c->peer);
    return Error::New("too many unauthenticated websocket connections from this address");
  }
  // Raised together with the table entry; DropPendingLocked lowers it together with the removal.
  ++from_address;
  pending_[c.get()] = c;
  return {};
}

Error Hub::Register(const std::shared_ptr<Client>& c) {
  std::unique_lock lock(mu_);
  if (closed_) return Error::New("server shutting down");
  // Forget sets gone under this same lock. Without the test, a connection that ended during
  // sign-in would enter the table after its end was reported, and nothing would be left to take it
  // out.
  if (c->gone) return Error::New("websocket connection closed");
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
  // Eviction, the rate limit and the connection's end can all reach the same client. Only the call
  // that removes the entry goes on, so the user's count drops once.
  if (clients_.erase(c.get()) == 0) return;
  auto it = user_conns_.find(c->user_id);
  if (it != user_conns_.end() && --it->second == 0) user_conns_.erase(it);
}

// The caller must hold mu_ for writing. The pointer is handed back so that the caller decides when
// the client may be destroyed.
std::shared_ptr<Hub::Client> Hub::DropPendingLocked(const Client& c) {
  auto it = pending_.find(&c);
  if (it == pending_.end()) return nullptr;
  // Taken out before the erase, because the table may hold the last reference and c.peer is still
  // read below.
  auto held = std::move(it->second);
  pending_.erase(it);
  if (auto n = pending_per_address_.find(c.peer); n != pending_per_address_.end() && --n->second == 0) {
    pending_per_address_.erase(n);
  }
  return held;
}

// Works whatever state the client is in, waiting, registered or in no table, and may be called
// again. Cancelling first tells a running replay or sign-in to stop.
void Hub::Forget(Client& c) {
  c.ctx.Cancel();
  // Locals are destroyed in reverse order, so these must be declared before the lock. Otherwise
  // the client could be destroyed while mu_ is held.
  std::shared_ptr<Client> pending, registered;  // released after the lock
  std::unique_lock lock(mu_);
  c.gone = true;
  pending = DropPendingLocked(c);
  if (auto it = clients_.find(&c); it != clients_.end()) {
    registered = std::move(it->second);
    clients_.erase(it);
    auto n = user_conns_.find(c.user_id);
    if (n != user_conns_.end() && --n->second == 0) user_conns_.erase(n);
  }
}

bool Hub::IsRegistered(const Client* c) const {
  std::shared_lock lock(mu_);
  return clients_.count(c) > 0;
}

// Setting closed_ and emptying the tables under one lock leaves no gap: a client added before is
// closed here, and one that comes after is refused by AddPending or Register.
void Hub::CloseAll() {
  std::unique_lock lock(mu_);
  closed_ = true;
  for (auto* table : {&clients_, &pending_}) {
    for (const auto& [key, c] : *table) {
      c->gone = true;
      c->ctx.Cancel();
      c->conn->Close(1001, "server shutting down");
    }
    table->clear();
  }
  // Cleared along with the tables; a later Forget finds no entry and lowers no count.
  user_conns_.clear();
  pending_per_address_.clear();
}

bool Hub::IsOriginAllowed(std::string_view origin, std::string_view host) const {
  // Browsers send an Origin with a WebSocket request; a client that sends none is let through to
  // the credential checks.
  if (origin.empty()) return true;
  auto parsed = auth::ParseOriginHost(origin);
  if (parsed && parsed->authority == host) return true;
  return IsAllowedOrigin(origin);
}

bool Hub::IsAllowedOrigin(std::string_view origin) const {
  auto parsed = auth::ParseOriginHost(origin);
  // Comes before the list, so an origin that cannot be parsed is refused even when "*" is allowed.
  if (!parsed) return false;
  for (const auto& h : opts_.allowed_hosts) {
    // An entry may match the authority or just the hostname, so "localhost" accepts that host on
    // any port.
    if (h == "*" || h == parsed->authority || h == parsed->hostname) return true;
  }
  return false;
}

void Hub::OnMessage(const std::shared_ptr<Client>& c, std::string message) {
  if (c->needs_first_frame && !c->first_frame_seen) {
    // Set before the job is queued: a second frame that arrives during the sign-in is counted as
    // ordinary traffic and does not start another sign-in.
    c->first_frame_seen = true;
    // Signing in reads the database: not on the IO thread.
    c->conn->RunBlocking([this, c, frame = std::move(message)] {
      // Catches what the sign-in throws, closes the connection and frees its waiting slot, which
      // may still be taken if the exception came early.
      auto fail = [&](std::string_view why) {
        logging::Error("WebSocket first-frame sign-in failed", {{"error", why}});
        c->conn->Close(1008, "first frame authentication failed");
        Forget(*c);
      };
      try {
        FinishFirstFrameAuth(c, frame);
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown exception");
      }
    });
    return;
  }
  CountInbound(c);
}

void Hub::CountInbound(const std::shared_ptr<Client>& c) {
  auto now = std::chrono::steady_clock::now();
  if (now - c->last_msg_time <= std::chrono::seconds(1)) {
    // With the default of 20, the 21st frame within one window closes the connection. A frame more
    // than a second after the window's start opens a new one and counts as its first.
    if (++c->msg_count > opts_.max_messages_per_second) {
      c->conn->Close(1008, "rate limit exceeded");
      Unregister(c);
    }
  } else {
    c->last_msg_time = now;
    c->msg_count = 1;
  }
}

void Hub::OnFirstMessageTimeout(Client& c) {
  c.conn->Close(1008, "first frame authentication failed");
  Forget(c);
}

// The client keeps its waiting slot while the token is checked and gives it up whatever the
// result. From then until Register it is in no table, and c alone keeps it alive.
void Hub::FinishFirstFrameAuth(const std::shared_ptr<Client>& c, const std::string& frame) {
  auto principal = AuthenticateFirstFrame(c->ctx, frame, c->peer);
  {
    std::unique_lock lock(mu_);
    (void)DropPendingLocked(*c);  // c itself keeps it alive
  }
  if (!principal || !principal->HasPermission(kPermission)) {
    c->conn->Close(1008, "first frame authentication failed");
    Forget(*c);
    return;
  }
  // Must be set before Admit, since Register counts the connection under this user and its removal
  // lowers the same count.
  c->user_id = principal->user_id;
  c->role = principal->role;
  Admit(c);
}

// Bad JSON, another type, an empty token and a refused token all give nullopt, so the caller
// closes with one reason for them all.
std::optional<auth::Principal> Hub::AuthenticateFirstFrame(const Context& ctx, const std::string& frame,
                                                           std::string_view peer) {
  AuthFrame f;
  auto v = json::Parse(frame);
  if (!v.ok() || FromJson(*v, f)) return std::nullopt;
  if (f.type != "auth" || f.token.empty()) return std::nullopt;
  auto p = service_.AuthenticateToken(ctx, f.token, peer);
  if (!p.ok()) return std::nullopt;
  return std::move(*p);
}

// Registering comes first, so live messages already reach the client while the replay's query runs
// and may arrive ahead of replayed events.
void Hub::Admit(const std::shared_ptr<Client>& c) {
  if (Error err = Register(c)) {
    c->conn->Close(1008, err.Text());
    return;
  }
  if (c->resume_seq) ReplayMissedEvents(c->ctx, c, *c->resume_seq);
}

void Hub::ReplayMissedEvents(const Context& ctx, const std::shared_ptr<Client>& c, int64_t seq) {
  store::gen::Queries q(pool_);
  auto events = q.ListEventsSince(ctx, {.seq = seq, .limit = opts_.replay_limit});
  // The query takes time, so the client is looked up again: it may have ended or been evicted
  // meanwhile. A failed query skips the replay but leaves the client connected.
  if (!events.ok() || ctx.Err() || !IsRegistered(c.get())) return;
  for (const auto& e : *events) {
    auto payload = json::Parse(e.payload);
    // One event that cannot be read is skipped and the rest still go out.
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
    // Queued outside the live messages' limit: the replay is bounded by
    // replay_limit, and nobody waits for the connection to take it.
    c->conn->Send(std::move(*text));
  }
}

// Origin and credentials are checked before the upgrade, while an HTTP status can still be given;
// after it a refusal can only be a close code.
httpd::Response Hub::ServeHTTP(httpd::Request& req) {
  if (!IsOriginAllowed(req.headers.Get("Origin"), req.host)) return httpd::Response::Text(403, "Forbidden origin");
  for (const char* name : {"token", "api_key", "session"}) {
    if (!req.QueryValue(name).empty()) return httpd::Response::Text(400, "Credentials forbidden in query string");
  }
  std::optional<auth::Principal> principal;
  // A missing principal is no refusal here: such a client is upgraded and must sign in with its
  // first frame. One that is present but lacks the permission gets 403.
  if (const auth::Principal* p = auth::PrincipalFromRequest(req)) {
    if (!p->HasPermission(kPermission)) return httpd::Response::PlainError(403, "forbidden");
    principal = *p;
  }

  httpd::WebSocketOptions ws_opts;
  ws_opts.read_limit = 65536;
  auto conn = req.AcceptWebSocket(ws_opts);
  if (!conn.ok()) {
    // Anyone may send a malformed upgrade: the client's fault, not ours.
    logging::Info("WebSocket accept failed", {{"error", conn.error()}});
    return {};
  }
  // The same client address as the bearer route through the middleware:
  // the peer's IP without its port.
  auto c = std::make_shared<Client>(this, *conn, auth::CleanIPAddress(req.remote_addr),
                                    LeadingPositive(req.QueryValue("resume_seq")), principal.has_value());
  httpd::ServeOptions serve;
  serve.ping_interval = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ping_interval);
  serve.pong_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.write_timeout);
  if (!principal) {
    // Must come before Serve: the transport's hold is weak, so the table has to own the client by
    // the time its first frame can arrive.
    if (Error err = AddPending(c)) {
      c->conn->Close(1008, err.Text());
      return {};
    }
    serve.first_message_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.auth_timeout);
    c->conn->Serve(c, serve);
    return {};
  }
  // Set before Serve, because callbacks may run from then on and Forget reads the user's id.
  c->user_id = principal->user_id;
  c->role = principal->role;
  c->conn->Serve(c, serve);
  // If the connection ends between Serve and here, Forget has marked it gone and Register refuses
  // it.
  Admit(c);
  return {};
}

}  // namespace ostrel::hub
