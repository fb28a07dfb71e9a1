// The signed-in main window: header (product, connection state, user, Sign
// Out), the outage banner and the row of tabs holding the views.
//
// A model with a thin Draw: the connection label, the banner and the tab to
// select live under the screen's own lock and may be changed from any
// thread; the tabs themselves are fixed at construction. Actions (Sign Out,
// View Incidents, typed keys) run after drawing with no lock held.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/gui/live_events.h"
#include "client/ui/theme.h"
#include "client/ui/window.h"
#include "client/views/view.h"

namespace ostrel::gui {

inline constexpr char kConnectedText[] = "● Connected";
inline constexpr char kReconnectingText[] = "● Reconnecting...";
inline constexpr char kConnectingText[] = "● Connecting...";

struct ShellTab {
  std::string title;
  std::string icon;
  std::shared_ptr<views::View> view;
  // Drawn in place of a long title so every tab fits the window's default
  // width; the title then shows as the tab's tooltip. Empty: the title.
  std::string label;
};

struct ShellActions {
  std::function<void()> sign_out;
  std::function<void()> refresh;       // the "r" key
  std::function<void()> focus_search;  // the "/" key, after selecting the first tab
};

class ShellScreen : public ui::Screen {
 public:
  // header_user is the right-hand label, "Name (role)".
  ShellScreen(std::string header_user, std::vector<ShellTab> tabs, ShellActions actions,
              const ui::DialogManager* dialogs);

  void Draw() override;

  // Any thread.
  void SetStreamState(StreamState state);
  // The banner for count monitors down; hidden at zero.
  void SetOutageCount(int count);
  void SelectTab(int index);  // ignored outside the tabs
  // What a typed character does while no entry has the keyboard focus.
  void HandleChar(unsigned int c);
  // The "View Incidents" button.
  void ViewIncidents() { SelectTab(1); }

  struct Label {
    std::string text;
    ui::Importance importance = ui::Importance::kNormal;
    bool visible = true;
  };
  Label connection() const;
  Label banner() const;
  int selected_tab() const;
  std::vector<std::string> tab_titles() const;
  const std::string& header_user() const { return header_user_; }

 private:
  // After drawing the tabs: ends a select request once its tab shows.
  void NoteShownTab(int current);

  const std::string header_user_;
  const std::vector<ShellTab> tabs_;
  const ShellActions actions_;
  const ui::DialogManager* const dialogs_;  // may be null; outlives the screen

  mutable std::mutex mu_;  // guards the fields below
  Label connection_{kConnectingText, ui::Importance::kWarning, true};
  Label banner_{"", ui::Importance::kDanger, false};
  int selected_tab_ = 0;
  std::optional<int> select_request_;  // until the tab bar shows it
  int request_frames_ = 0;             // frames the request has been drawn
};

}  // namespace ostrel::gui
