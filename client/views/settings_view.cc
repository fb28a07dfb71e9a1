/*
 * Draws the settings cards in immediate mode and turns clicks and picks into calls on the shell's
 * callbacks. Cards that show changeable state copy it under mu_, draw from the copies, and act
 * only after the card is closed, through the same public Select* and *Clicked methods a test can
 * call. Those methods write their state under mu_ and let go of it before they run a callback. mu_
 * is not recursive, so a callback that reads the view back would deadlock if the lock were still
 * held. The constructor uses Select* as well, which is how the initial values reach the shell.
 */
#include "client/views/settings_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <utility>

#include "client/ui/controls.h"
#include "client/ui/open_url.h"
#include "client/ui/ui_queue.h"
#include "client/views/message_dialogs.h"
#include "core/pkg/version/version.h"

namespace ostrel::views {
namespace {

// Display text only; the Appearance card prints it, and nothing in this view's drawing reacts to
// these keys.
constexpr char kHotkeys[] =
    "Hotkeys:\n• [/] Search monitors\n• [r] Refresh data\n• [a] Acknowledge selected incident\n• [1-4] Switch tabs";

// The match is by content, exact and case-sensitive: with kSettingsZones, "UTC" gives 0,
// "Asia/Tokyo" gives 4 and "utc" gives -1. Callers must test for -1 before they use the result as
// an index.
template <size_t N>
int IndexOf(const std::array<const char*, N>& options, const std::string& text) {
  for (size_t i = 0; i < N; ++i)
    if (text == options[i]) return static_cast<int>(i);
  return -1;
}

// A choice list showing "(Select one)" while nothing is chosen; returns the
// index picked this frame, or -1.
template <size_t N>
int ChoiceList(const char* id, const std::array<const char*, N>& options, int current) {
  int picked = -1;
  // The range test comes before the indexing, so -1 shows the placeholder instead of reading
  // outside the array.
  const char* preview = current >= 0 && current < static_cast<int>(N) ? options[current] : "(Select one)";
  ImGui::SetNextItemWidth(260);
  // EndCombo may be called only when BeginCombo returned true, so it stays inside this branch.
  if (ImGui::BeginCombo(id, preview)) {
    // Clicking the entry that is already current also counts as picked; the caller has to filter
    // that out.
    for (size_t i = 0; i < N; ++i)
      if (ImGui::Selectable(options[i], static_cast<int>(i) == current)) picked = static_cast<int>(i);
    ImGui::EndCombo();
  }
  return picked;
}

// Opens a bordered child region with its heading. ImGui wants EndChild after every BeginChild,
// whatever it returned, so callers ignore the result and always end the child themselves.
bool BeginCard(const char* id, const char* title, const char* subtitle = nullptr) {
  // A size of 0 by 0 takes all the space left, which suits one card per tab.
  const bool open = ImGui::BeginChild(id, ImVec2(0, 0), true);
  ui::Label(title, {.bold = true});
  if (subtitle != nullptr) ui::Label(subtitle, {.importance = ui::Importance::kLow});
  ImGui::Separator();
  return open;
}

}  // namespace

// The order decides which message is seen: with both entries empty the current password is named
// first, and a short replacement equal to the current one is reported as short, not as unchanged.
std::string CheckPasswordChange(const std::string& current, const std::string& replacement) {
  if (current.empty()) return "⚠️ Current password cannot be empty.";
  // size() counts bytes, not letters: "elevenchars" is 11 and fails, while six two-byte letters
  // make 12 and pass.
  if (replacement.size() < 12) return "⚠️ New password must be at least 12 characters.";
  if (replacement == current) return "⚠️ New password must be different from current password.";
  return "";
}

// The callbacks run before the constructor returns, so whatever they touch must be ready by then,
// and they can't use the view's shared_ptr yet. Push settings start from LoadPushSettings without
// a store, until SetPushSettings replaces them.
SettingsView::SettingsView(ui::Window* window, std::optional<types::UserDTO> user, SettingsCallbacks cb)
    : window_(window),
      user_(std::move(user)),
      callbacks_(std::move(cb)),
      push_(prefs::LoadPushSettings(nullptr)),
      opener_([](std::string_view url) { return ui::OpenURL(url); }) {
  // Theme first, then density, then zone: the shell applies them in turn.
  const bool saved_light = !callbacks_.InitialTimezone.empty() || callbacks_.InitialDensityCompact;
  // A false InitialThemeDark alone can't be told from a value nobody set, so it counts as light
  // only when another initial value was given. With all three at their defaults the choice is 0,
  // dark; false together with zone "UTC" gives 1, light.
  SelectTheme(callbacks_.InitialThemeDark || !saved_light ? 0 : 1);
  SelectDensity(callbacks_.InitialDensityCompact ? 1 : 0);
  const std::string zone =
      callbacks_.InitialTimezone.empty() ? std::string("Local Browser/System") : callbacks_.InitialTimezone;
  // A zone outside the list leaves zone_ at -1 and runs no callback, so the shell's own value is
  // not overwritten by a substitute.
  const int zi = IndexOf(kSettingsZones, zone);
  if (zi >= 0) SelectZone(zi);
}

// A null picture is accepted and brings the placeholder text back. The inner block ends the lock
// before ui::Wake is called.
void SettingsView::SetQRWidget(std::shared_ptr<widgets::QRCodeWidget> picture) {
  {
    std::lock_guard lock(mu_);
    picture_ = std::move(picture);
  }
  ui::Wake();
}

void SettingsView::SetPushSettings(prefs::PushSettings push) {
  {
    std::lock_guard lock(mu_);
    push_ = std::move(push);
  }
  ui::Wake();
}

// No wake here, unlike the setters above: the address is read on a click and never drawn.
void SettingsView::SetDownloadsPage(std::string url) {
  std::lock_guard lock(mu_);
  downloads_page_ = std::move(url);
}

// An empty function turns the fallback off, since OpenDownloadsClicked tests it before the call.
void SettingsView::SetUrlOpener(std::function<Error(std::string_view)> opener) {
  std::lock_guard lock(mu_);
  opener_ = std::move(opener);
}

int SettingsView::theme() const {
  std::lock_guard lock(mu_);
  return theme_;
}
int SettingsView::density() const {
  std::lock_guard lock(mu_);
  return density_;
}
// Unlike theme and density, which the constructor always sets, this can stay -1 after
// construction.
int SettingsView::zone() const {
  std::lock_guard lock(mu_);
  return zone_;
}

// An index out of range changes nothing and reports nothing. Choosing the current index again does
// run the callback; only DrawAppearance filters repeats.
void SettingsView::SelectTheme(int i) {
  if (i < 0 || i >= static_cast<int>(kSettingsThemes.size())) return;
  {
    std::lock_guard lock(mu_);
    theme_ = i;
  }
  // The shell gets a bool for "dark", so "Dark Mode" must stay at index 0 of kSettingsThemes; the
  // constructor relies on the same positions.
  if (callbacks_.OnThemeChange) callbacks_.OnThemeChange(i == 0);
}

void SettingsView::SelectDensity(int i) {
  if (i < 0 || i >= static_cast<int>(kSettingsDensities.size())) return;
  {
    std::lock_guard lock(mu_);
    density_ = i;
  }
  // Index 1 must stay "Compact" for the same reason.
  if (callbacks_.OnDensityChange) callbacks_.OnDensityChange(i == 1);
}

void SettingsView::SelectZone(int i) {
  if (i < 0 || i >= static_cast<int>(kSettingsZones.size())) return;
  {
    std::lock_guard lock(mu_);
    zone_ = i;
  }
  // The zone travels as its text, so the list's order carries no meaning for the shell.
  if (callbacks_.OnTimezoneChange) callbacks_.OnTimezoneChange(kSettingsZones[static_cast<size_t>(i)]);
}

// Leaves password_error_ alone: an old message stays on screen while the user types, until the
// next ChangePasswordClicked.
void SettingsView::SetPasswordInputs(std::string current, std::string replacement) {
  std::lock_guard lock(mu_);
  current_password_ = std::move(current);
  new_password_ = std::move(replacement);
}

std::string SettingsView::PasswordError() const {
  std::lock_guard lock(mu_);
  return password_error_;
}

void SettingsView::ChangePasswordClicked() {
  std::string current, replacement;
  {
    std::lock_guard lock(mu_);
    // Stored even when it is "", which is what clears the message of an earlier failed attempt.
    password_error_ = CheckPasswordChange(current_password_, new_password_);
    if (!password_error_.empty()) return;
    // Copied so that the callback below runs after the lock is released.
    current = current_password_;
    replacement = new_password_;
  }
  // The entries keep their text; whatever the shell answers, it says itself.
  if (callbacks_.OnChangePassword) callbacks_.OnChangePassword(current, replacement);
}

void SettingsView::SetupTotpClicked() {
  if (callbacks_.OnEnrollTOTP) callbacks_.OnEnrollTOTP();
}

void SettingsView::CopyLinkClicked(ui::Clipboard* clipboard) {
  if (window_ == nullptr || clipboard == nullptr) return;
  // push() locks mu_ and returns a copy, so no lock is held during the clipboard call or the
  // dialog.
  clipboard->SetText(push().SubscriptionAddress());
  ShowInformation("Copied", "ntfy subscription link copied to clipboard!", window_);
}

void SettingsView::CheckUpdatesClicked() {
  if (callbacks_.OnCheckUpdate) callbacks_.OnCheckUpdate();
}

// The callback wins over the stored page and works without a window; only the fallback needs one.
void SettingsView::OpenDownloadsClicked() {
  if (callbacks_.OnOpenDownloads) {
    callbacks_.OnOpenDownloads();
    return;
  }
  if (window_ == nullptr) return;
  std::string page;
  std::function<Error(std::string_view)> opener;
  {
    std::lock_guard lock(mu_);
    page = downloads_page_;
    opener = opener_;
  }
  // An address that does not parse, or a browser that will not start, is
  // not worth a dialog: the shell's own update check names the page too.
  if (!page.empty() && opener && ui::IsOpenableUrl(page)) (void)opener(page);
}

prefs::PushSettings SettingsView::push() const {
  std::lock_guard lock(mu_);
  return push_;
}

// user_ is const after construction, so these three read it without mu_.
std::string SettingsView::ProfileUsername() const { return user_ ? user_->username : "user"; }
std::string SettingsView::ProfileRole() const { return user_ ? user_->role : "user"; }
std::string SettingsView::TotpStatus() const { return user_ && user_->totp_required ? "Enabled" : "Disabled"; }

// ImGui pairs differ here from a child region: EndTabBar and EndTabItem are called only when their
// Begin returned true. Only the open tab's card is built in a frame.
void SettingsView::Draw() {
  if (!ImGui::BeginTabBar("##settings_tabs")) return;
  if (ImGui::BeginTabItem("Profile")) {
    DrawProfile();
    ImGui::EndTabItem();
  }
  if (ImGui::BeginTabItem("Security")) {
    DrawSecurity();
    ImGui::EndTabItem();
  }
  if (ImGui::BeginTabItem("ntfy Alerts")) {
    DrawPush();
    ImGui::EndTabItem();
  }
  if (ImGui::BeginTabItem("Appearance")) {
    DrawAppearance();
    ImGui::EndTabItem();
  }
  if (ImGui::BeginTabItem("Updates")) {
    DrawUpdates();
    ImGui::EndTabItem();
  }
  ImGui::EndTabBar();
}

void SettingsView::DrawProfile() {
  BeginCard("##profile", "Personal Profile");
  ui::Label("Username: " + ProfileUsername());
  ui::Label("Role: " + ProfileRole());
  ui::Label("Security Envelope: High-Assurance Native Client");
  ImGui::EndChild();
}

// ImGui edits the local copies, and they are written back only when a field reports a change, so
// an idle frame can't overwrite what SetPasswordInputs stored meanwhile.
void SettingsView::DrawSecurity() {
  std::string current, replacement, error;
  {
    std::lock_guard lock(mu_);
    current = current_password_;
    replacement = new_password_;
    error = password_error_;
  }
  bool change = false, totp = false;
  BeginCard("##security", "Security & Credentials");
  ui::Label("Current Password");
  bool edited =
      ImGui::InputTextWithHint("##current_password", "Current password", &current, ImGuiInputTextFlags_Password);
  ui::Label("New Password");
  // The |= always evaluates the call. A short-circuiting || would skip this field in a frame where
  // the first one was edited.
  edited |=
      ImGui::InputTextWithHint("##new_password", "Minimum 12 characters", &replacement, ImGuiInputTextFlags_Password);
  if (!error.empty()) ui::Label(error, {.importance = ui::Importance::kDanger, .wrap = true});
  change = ui::IconButton("lock", "Change Password", "change_password");
  ImGui::Separator();
  ui::Label("Two-Factor Authentication (TOTP): " + TotpStatus());
  totp = ui::IconButton("lock", "Setup TOTP 2FA", "setup_totp");
  ImGui::EndChild();
  // Must come before ChangePasswordClicked, which reads the stored entries and not these locals;
  // otherwise text edited in the same frame would be missed.
  if (edited) SetPasswordInputs(current, replacement);
  if (change) ChangePasswordClicked();
  if (totp) SetupTotpClicked();
}

void SettingsView::DrawPush() {
  // Sharing ownership keeps the picture alive for this frame even if another thread swaps it
  // through SetQRWidget.
  std::shared_ptr<widgets::QRCodeWidget> picture;
  prefs::PushSettings push;
  {
    std::lock_guard lock(mu_);
    picture = picture_;
    push = push_;
  }
  BeginCard("##push", "ntfy Mobile Push Alerts");
  ui::Label("Dedicated Isolated Topic: " + push.topic);
  if (picture) {
    // Shifts the picture by half the spare width: 400 available and a size of 200 give 100. When
    // the picture is wider than the space, max holds the shift at 0 so it never moves left of the
    // margin.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                         std::max(0.0f, (ImGui::GetContentRegionAvail().x - picture->size()) / 2));
    picture->Draw();
  } else {
    ui::Label("Generating QR Code...", {.centered = true});
  }
  const bool copy = ui::IconButton("copy", "Copy ntfy Deep Link", "copy_link");
  ImGui::EndChild();
  if (copy) CopyLinkClicked(window_ != nullptr ? window_->clipboard() : nullptr);
}

void SettingsView::DrawAppearance() {
  int theme, density, zone;
  {
    std::lock_guard lock(mu_);
    theme = theme_;
    density = density_;
    zone = zone_;
  }
  BeginCard("##appearance", "Appearance & Display");
  ui::Label("Theme:");
  const int picked_theme = ChoiceList("##theme", kSettingsThemes, theme);
  ui::Label("Interface Density:");
  const int picked_density = ChoiceList("##density", kSettingsDensities, density);
  ui::Label("Display Timezone:");
  const int picked_zone = ChoiceList("##zone", kSettingsZones, zone);
  ImGui::Separator();
  ui::Label(kHotkeys, {.importance = ui::Importance::kLow});
  ImGui::EndChild();
  // -1 means nothing was picked this frame. Comparing with the drawn choice keeps a click on the
  // current entry from running the callback again.
  if (picked_theme >= 0 && picked_theme != theme) SelectTheme(picked_theme);
  if (picked_density >= 0 && picked_density != density) SelectDensity(picked_density);
  if (picked_zone >= 0 && picked_zone != zone) SelectZone(picked_zone);
}

void SettingsView::DrawUpdates() {
  const version::Info info = version::Get();
  BeginCard("##updates", "Software Updates & Version", "Ostrel Release Center Sync");
  ui::Label("Installed Version: " + info.version + " (Build #" + info.build + ")", {.bold = true});
  ui::Label("Platform: " + info.platform + " | Compiler: " + info.compiler, {.importance = ui::Importance::kLow});
  ui::Label("Commit: " + info.git_commit, {.importance = ui::Importance::kLow});
  ImGui::Separator();
  ui::Label("Check against website distribution center for latest client updates:");
  const bool check = ui::IconButton("refresh", "Check for Updates Now", "check_updates");
  const bool downloads = ui::IconButton("dashboard", "Visit Ostrel Download Center", "open_downloads");
  ImGui::EndChild();
  // Acted on after EndChild, so a callback never runs in the middle of the card.
  if (check) CheckUpdatesClicked();
  if (downloads) OpenDownloadsClicked();
}

std::shared_ptr<SettingsView> NewSettingsView(ui::Window* window, std::optional<types::UserDTO> user,
                                              SettingsCallbacks cb) {
  return std::make_shared<SettingsView>(window, std::move(user), std::move(cb));
}

}  // namespace ostrel::views
