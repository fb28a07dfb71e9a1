// The "Settings" tab: profile, password and second-factor controls, the
// push-alert subscription, the appearance choices and the version with the
// update actions. It keeps no settings of its own: each choice goes to the
// shell's callback at once, and building the view runs the theme, density
// and time-zone callbacks once with the initial values (possibly on the
// thread that builds it).
//
// Besides the factory and SetQRWidget the shell may call:
//   SetPushSettings(prefs::LoadPushSettings(store))  the topic and link the
//     push-alert card shows (the defaults until called);
//   SetDownloadsPage(url)  where "Visit ... Download Center" goes when no
//     OnOpenDownloads callback is given (nowhere until called).
// Setters may be called from any thread; Draw and the *Clicked actions
// belong to the UI thread and run callbacks with no lock held.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/internal/prefs/push.h"
#include "client/ui/clipboard.h"
#include "client/ui/window.h"
#include "client/views/callbacks.h"
#include "client/views/view.h"
#include "client/widgets/qr_code.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/types/records.h"

namespace ostrel::views {

inline constexpr std::array<const char*, 2> kSettingsThemes = {"Dark Mode", "Light Mode"};
inline constexpr std::array<const char*, 2> kSettingsDensities = {"Standard", "Compact"};
inline constexpr std::array<const char*, 5> kSettingsZones = {"UTC", "Local Browser/System", "America/New_York",
                                                              "Europe/London", "Asia/Tokyo"};

// The first failed check of a password change ("" when both pass).
std::string CheckPasswordChange(const std::string& current, const std::string& replacement);

class SettingsView : public View {
 public:
  SettingsView(ui::Window* window, std::optional<types::UserDTO> user, SettingsCallbacks cb);

  // Any thread: the code picture replaces the "Generating QR Code..." text.
  void SetQRWidget(std::shared_ptr<widgets::QRCodeWidget> picture);
  // Any thread: the push topic and subscription link the card shows.
  void SetPushSettings(prefs::PushSettings push);
  // Any thread: the fallback downloads page, and how addresses are opened
  // (the system browser unless replaced, as tests do).
  void SetDownloadsPage(std::string url);
  void SetUrlOpener(std::function<Error(std::string_view)> opener);

  // The choices (-1 while none is selected). Select* changes the choice and
  // runs its callback, as the user's pick does.
  int theme() const;
  int density() const;
  int zone() const;
  void SelectTheme(int i);
  void SelectDensity(int i);
  void SelectZone(int i);

  // UI thread: the password entries as typed, and the error line.
  void SetPasswordInputs(std::string current, std::string replacement);
  std::string PasswordError() const;
  void ChangePasswordClicked();
  void SetupTotpClicked();
  // Copies the subscription link to clipboard and says so; nothing without
  // a window or a clipboard.
  void CopyLinkClicked(ui::Clipboard* clipboard);
  void CheckUpdatesClicked();
  void OpenDownloadsClicked();

  prefs::PushSettings push() const;
  std::string ProfileUsername() const;
  std::string ProfileRole() const;
  std::string TotpStatus() const;

  void Draw() override;

 private:
  void DrawProfile();
  void DrawSecurity();
  void DrawPush();
  void DrawAppearance();
  void DrawUpdates();

  ui::Window* const window_;
  const std::optional<types::UserDTO> user_;
  const SettingsCallbacks callbacks_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<widgets::QRCodeWidget> picture_;
  prefs::PushSettings push_;
  std::string downloads_page_;
  std::function<Error(std::string_view)> opener_;
  int theme_ = -1, density_ = -1, zone_ = -1;
  std::string current_password_, new_password_;
  std::string password_error_;  // shown while not empty
};

std::shared_ptr<SettingsView> NewSettingsView(ui::Window* window, std::optional<types::UserDTO> user,
                                              SettingsCallbacks cb);

}  // namespace ostrel::views
