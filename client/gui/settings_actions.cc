// The settings tab's actions: theme, density and time zone saved at once,
// the update check and the downloads page; password and second-factor
// changes only say who makes them.
#include "client/gui/shell.h"
#include "client/gui/view_actions.h"
#include "client/views/message_dialogs.h"
#include "core/pkg/updater/updater.h"

namespace ostrel::gui {
namespace {

void SaveSetting(prefs::Store* store, const std::function<void(prefs::ClientSettings&)>& change) {
  prefs::ClientSettings s = prefs::LoadSettings(store);
  change(s);
  (void)prefs::SaveSettings(store, s);
}

}  // namespace

views::SettingsCallbacks SettingsActions(Shell& shell) {
  views::SettingsCallbacks cb;
  const prefs::ClientSettings settings = prefs::LoadSettings(shell.store());
  cb.InitialThemeDark = settings.theme_dark;
  cb.InitialDensityCompact = settings.compact_density;
  cb.InitialTimezone = settings.time_zone;
  // The server offers no self-service route for these: saying they were
  // done would be false.
  cb.OnChangePassword = [&shell](const std::string&, const std::string&) {
    views::ShowWarning("Change Password",
                       "Passwords are changed by an administrator. Ask an administrator to reset yours.",
                       shell.window());
  };
  cb.OnEnrollTOTP = [&shell] {
    views::ShowWarning("2FA Setup",
                       "Second factors are set up by an administrator. Ask an administrator to require "
                       "two-factor authentication for your account.",
                       shell.window());
  };
  cb.OnThemeChange = [&shell](bool dark) {
    shell.window()->SetTheme(ui::NewForcedTheme(dark ? ui::kVariantDark : ui::kVariantLight));
    SaveSetting(shell.store(), [dark](prefs::ClientSettings& s) { s.theme_dark = dark; });
  };
  cb.OnDensityChange = [&shell](bool compact) {
    SaveSetting(shell.store(), [compact](prefs::ClientSettings& s) { s.compact_density = compact; });
  };
  cb.OnTimezoneChange = [&shell](const std::string& zone) {
    SaveSetting(shell.store(), [&zone](prefs::ClientSettings& s) { s.time_zone = zone; });
  };
  cb.OnCheckUpdate = [&shell] { shell.CheckForUpdates(true); };
  cb.OnOpenDownloads = [&shell] {
    std::string base = shell.options().update_base_url;
    if (base.empty()) base = updater::DefaultBaseUrl();
    while (!base.empty() && base.back() == '/') base.pop_back();
    (void)shell.OpenAddress(base + "/downloads.html");  // an address that does not parse is ignored
  };
  return cb;
}

}  // namespace ostrel::gui
