#include "client/gui/shell.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/gui/update_prompt.h"
#include "client/ui/open_url.h"
#include "client/views/admin_users_view.h"
#include "client/views/dashboard_view.h"
#include "client/views/error_dialog.h"
#include "client/views/message_dialogs.h"
#include "client/views/monitor_detail_view.h"
#include "client/views/monitor_form.h"
#include "client/widgets/heartbeat_strip.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/types/tls_certificate.h"
#include "core/pkg/updater/updater.h"
#include "core/pkg/version/version.h"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

constexpr auto kListLimit = 5s;
constexpr auto kSaveLimit = 10s;
constexpr auto kDeviceLimit = 10s;
constexpr auto kUsersLimit = 10s;
constexpr auto kUpdateLimit = 15s;

// Runs one stream connection; on_open runs once, when the server has
// answered the ping after the sign-in frame or when a message arrived
// (either means the stream is open and signed in).
Error StreamWithOpenSignal(sdk::Client& client, const Context& ctx, const sdk::StreamHandler& handler,
                           const std::function<void()>& on_open) {
  bool opened = false;
  auto open_once = [&] {
    if (!opened) {
      opened = true;
      on_open();
    }
  };
  return client.StreamEvents(
      ctx,
      [&](std::string_view message) {
        open_once();
        handler(message);
      },
      open_once);
}

}  // namespace

Shell::Shell(ui::Window& window, prefs::Store& store, ui::TaskGroup& tasks, SignedOut on_signed_out)
    : window_(window), store_(store), tasks_(tasks), on_signed_out_(std::move(on_signed_out)) {}

void Shell::SetOptions(Options options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

Shell::Options Shell::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

std::shared_ptr<const ShellViews> Shell::Views() const {
  std::lock_guard lock(mu_);
  return views_;
}

std::vector<types::MonitorDTO> Shell::Monitors() const {
  std::lock_guard lock(mu_);
  return monitors_ ? *monitors_ : std::vector<types::MonitorDTO>();
}

std::optional<types::MonitorDTO> Shell::Selected() const {
  std::lock_guard lock(mu_);
  return selected_;
}

Session Shell::CurrentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::shared_ptr<sdk::Client> Shell::ClientOrNull() const {
  std::lock_guard lock(mu_);
  return session_.client;
}

void Shell::WithClient(std::function<void(sdk::Client&, const Context&)> fn) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return;
  tasks_.Start([client, fn = std::move(fn)](const Context& ctx) { fn(*client, ctx); });
}

Error Shell::OpenAddress(std::string_view url) const {
  // Only web addresses: a page named by the update site must not start a
  // local program or open a file.
  if (!ui::IsOpenableUrl(url)) return Error::New("refusing to open " + Quote(url) + ": not an http or https address");
  std::function<Error(std::string_view)> opener;
  {
    std::lock_guard lock(mu_);
    opener = options_.open_url;
  }
  return opener ? opener(url) : ui::OpenURL(url);
}

// --- a session's main window -------------------------------------------------

void Shell::Adopt(Session session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

void Shell::Open() {
  std::shared_ptr<ShellViews> sv = BuildShellViews(*this, CurrentSession());
  {
    std::lock_guard lock(mu_);
    views_ = sv;
  }
  window_.SetContent(sv->screen);
  FetchMonitors(FetchCause::kUser);
  FetchUsers();
  StartEventStream();
  CheckForUpdates(false);
}

void Shell::StopStream() {
  std::lock_guard lock(mu_);
  if (cancel_stream_) cancel_stream_->Cancel();
}

void Shell::ShowMonitorForm(std::optional<types::MonitorDTO> monitor) {
  ui::Window* win = &window_;
  views::ShowMonitorFormModal(win, std::move(monitor), [this, win](const json::Value& body) {
    std::shared_ptr<sdk::Client> client = ClientOrNull();
    if (!client) return;
    tasks_.Start([this, win, client, body](const Context& ctx) {
      auto made = client->CreateMonitor(ctx.WithTimeout(kSaveLimit), body);
      if (!made) {
        views::ShowErrorDialog(made.error(), win);
        return;
      }
      FetchMonitors(FetchCause::kFollowUp);
    });
  });
}

void Shell::SelectMonitor(const types::MonitorDTO& monitor) {
  std::shared_ptr<ShellViews> sv;
  {
    std::lock_guard lock(mu_);
    selected_ = monitor;
    sv = views_;
  }
  if (sv) sv->detail->SetMonitor(monitor);
  if (IsDeviceType(monitor.type)) ReadDeviceInfo(monitor, true);
}

void Shell::ReadDeviceInfo(const types::MonitorDTO& monitor, bool forced) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return;
  if (!device_reads_.Allow(monitor.id, forced, DeviceReadThrottle::Clock::now())) return;
  const int64_t id = monitor.id;
  tasks_.Start([this, client, id](const Context& ctx) {
    auto t = client->GetDeviceInfo(ctx.WithTimeout(kDeviceLimit), id);
    if (!t) return;
    if (t->monitor_id == 0) t->monitor_id = id;
    if (t->monitor_id != id) return;
    std::shared_ptr<ShellViews> sv;
    {
      std::lock_guard lock(mu_);
      // Shown only while the monitor it was read for is still selected.
      if (!selected_ || selected_->id != id) return;
      sv = views_;
    }
    if (sv) sv->detail->SetDeviceTelemetry(*t);
  });
}

void Shell::SignOut() {
  std::string server;
  {
    std::lock_guard lock(mu_);
    if (cancel_stream_) cancel_stream_->Cancel();
    cancel_stream_.reset();
    session_.client.reset();
    session_.user.reset();
    server = session_.server_url;
    // The next user starts without this session's list and selection.
    selected_.reset();
    monitors_.reset();
    shown_.reset();
  }
  on_signed_out_(server);
}

// --- keeping the window current ---------------------------------------------------

void Shell::FetchMonitors(FetchCause cause) {
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!client) return;
  auto list = client->ListMonitorsShared(Context::Background().WithTimeout(kListLimit));
  if (!list) return;
  const sdk::MonitorList& fetched = *list;
  std::optional<types::MonitorDTO> selected;
  std::shared_ptr<ShellViews> sv;
  bool selection_changed = false;
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    if (session_.client != client) return;  // signed out meanwhile: the list belongs to no one
    monitors_ = fetched;
    shown = shown_ == fetched;
    if (selected_) {
      // The fresh record replaces the one held; a monitor gone from the
      // list is no longer selected.
      auto it = std::find_if(fetched->begin(), fetched->end(),
                             [&](const types::MonitorDTO& m) { return m.id == selected_->id; });
      if (it != fetched->end()) {
        selected_ = *it;
      } else {
        selected_.reset();
        selection_changed = true;
      }
    }
    if (!selected_ && !fetched->empty()) {
      selected_ = fetched->front();
      selection_changed = true;
    }
    selected = selected_;
    sv = views_;
  }
  if (!sv) return;
  // The client hands back the list it kept while the server says it is
  // current: the views already show it, and rebuilding them for every
  // live message would cost more than the fetch.
  if (!shown || selection_changed) ShowList(*sv, fetched, selected);
  if (selected && IsDeviceType(selected->type)) {
    ReadDeviceInfo(*selected, cause == FetchCause::kUser || selection_changed);
  }
  // The banner counts what the dashboard's Down button counts: the stored
  // state and the heartbeats seen since, whichever is newer.
  sv->screen->SetOutageCount(sv->dashboard->Counts().down);
}

void Shell::ShowList(const ShellViews& sv, const sdk::MonitorList& list, std::optional<types::MonitorDTO> selected) {
  sv.dashboard->SetMonitors(*list);
  sv.dashboard->MarkSelected(selected ? selected->id : 0);
  sv.detail->SetMonitor(selected);
  // A selection made while this fetch ran must not be undone by its older
  // copy: show whatever is selected now.
  for (;;) {
    std::optional<types::MonitorDTO> now;
    {
      std::lock_guard lock(mu_);
      now = selected_;
    }
    if ((now ? now->id : 0) == (selected ? selected->id : 0)) break;
    selected = std::move(now);  // its own selection read its device already
    sv.dashboard->MarkSelected(selected ? selected->id : 0);
    sv.detail->SetMonitor(selected);
  }
  std::lock_guard lock(mu_);
  // Two fetches may give the views their lists in the other order than
  // they were fetched; noting what was given last makes the next fetch
  // that finds the newer list show it.
  shown_ = list;
}

void Shell::FetchUsers() {
  std::shared_ptr<const ShellViews> sv = Views();
  std::shared_ptr<sdk::Client> client = ClientOrNull();
  if (!sv || !sv->admin_users || !client) return;
  tasks_.Start([client, sv](const Context& ctx) {
    auto users = client->ListUsers(ctx.WithTimeout(kUsersLimit));
    if (users) sv->admin_users->SetUsers(std::move(*users));
  });
}

void Shell::StartEventStream() {
  const Context stream = Context::Background().WithCancel();
  std::shared_ptr<sdk::Client> client;
  std::shared_ptr<ShellViews> sv;
  std::chrono::milliseconds retry{};
  {
    std::lock_guard lock(mu_);
    if (cancel_stream_) cancel_stream_->Cancel();
    cancel_stream_ = stream;
    client = session_.client;
    sv = views_;
    retry = options_.stream_retry;
  }
  if (!client || !sv) return;
  tasks_.Start([this, stream, client, sv, retry](const Context& task) {
    auto stop = task.OnCancel([stream] { stream.Cancel(); });  // the window is closing
    StreamLoop loop;
    loop.connect = [this, client](const Context& ctx, const std::function<void()>& on_open) {
      return StreamWithOpenSignal(
          *client, ctx, [this](std::string_view m) { HandleLiveMessage(m); }, on_open);
    };
    loop.show = [sv](StreamState s) {
      sv->screen->SetStreamState(s);
      sv->dashboard->SetLive(s == StreamState::kConnected);
    };
    loop.retry_delay = retry;
    RunStreamLoop(stream, loop);
  });
}

void Shell::HandleLiveMessage(std::string_view message) {
  auto ev = DecodeStreamEvent(message);
  if (ev && ev->type == "heartbeat") {
    const Time at = EventTime(ev->timestamp, Time::Now().Local());
    const widgets::HeartbeatData hb{at, ev->latency_ms, ev->status, ev->msg};
    const bool has_details = ev->details.is_object() && !ev->details.empty();
    std::shared_ptr<ShellViews> sv;
    bool selected = false;
    {
      std::lock_guard lock(mu_);
      sv = views_;
      selected = selected_ && selected_->id == ev->monitor_id;
    }
    if (sv) {
      sv->detail->AddMonitorHeartbeat(ev->monitor_id, hb);
      sv->detail->AddMonitorEvent(ev->monitor_id, fmt::format("Heartbeat received - Status: {}, {}", ev->status,
                                                              widgets::LatencyText(hb, "Latency", "ms")));
      if (has_details) {
        if (auto cert = types::ExtractTLSCertificate(ev->details)) {
          sv->detail->SetCertificateInfo(ev->monitor_id, *cert);
        }
        if (selected) {
          if (auto t = TelemetryFromDetails(ev->monitor_id, ev->details, at)) sv->detail->SetDeviceTelemetry(*t);
        }
      }
      sv->dashboard->AddMonitorHeartbeat(ev->monitor_id, hb);
    }
  }
  // Off the stream's task, coalesced: a burst of messages must not hold up
  // reading (the server drops clients that fall behind).
  RequestMonitorFetch();
}

void Shell::CheckForUpdates(bool manual) {
  std::string base;
  {
    std::lock_guard lock(mu_);
    base = options_.update_base_url;
  }
  ui::Window* win = &window_;
  tasks_.Start([this, win, manual, base](const Context& ctx) {
    updater::CheckOptions o;
    o.current_version = version::Short();
    o.component = "client";
    o.base_url = base;
    auto r = updater::CheckUpdate(ctx.WithTimeout(kUpdateLimit), o);
    if (!r) {
      if (manual) views::ShowErrorDialog(Error::Wrap("Failed to check for updates", r.error()), win);
      return;
    }
    if (!r->has_update) {
      if (manual) {
        views::ShowInformation("Up to Date",
                               fmt::format("You are using the latest version of Ostrel (v{}, Build #{}).",
                                           r->current_version, version::Get().build),
                               win);
      }
      return;
    }
    win->dialogs().Show(
        std::make_shared<UpdatePromptDialog>(*r, [this](const std::string& url) { (void)OpenAddress(url); }));
  });
}

}  // namespace ostrel::gui
