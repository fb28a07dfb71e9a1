#include "client/gui/shell_screen.h"

#include <imgui.h>

#include <algorithm>
#include <utility>

#include "client/internal/icons/icons.h"
#include "client/ui/controls.h"
#include "client/ui/fonts.h"
#include "client/ui/ui_queue.h"

namespace ostrel::gui {
namespace {

// A tab whose label leaves room for its icon, drawn over the tab.
bool IconTab(const ShellTab& tab, int index, bool select) {
  const std::string& text = tab.label.empty() ? tab.title : tab.label;
  const std::string label = "      " + text + "##tab" + std::to_string(index);
  const bool open = ImGui::BeginTabItem(label.c_str(), nullptr, select ? ImGuiTabItemFlags_SetSelected : 0);
  if (text != tab.title && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tab.title.c_str());
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  const float size = ImGui::GetFontSize();
  const ImVec2 pos(min.x + ImGui::GetStyle().FramePadding.x, min.y + ((max.y - min.y) - size) * 0.5f);
  icons::DrawIcon(ImGui::GetWindowDrawList(), tab.icon, pos, size, ImGui::GetColorU32(ImGuiCol_Text));
  return open;
}

}  // namespace

ShellScreen::ShellScreen(std::string header_user, std::vector<ShellTab> tabs, ShellActions actions,
                         const ui::DialogManager* dialogs)
    : header_user_(std::move(header_user)), tabs_(std::move(tabs)), actions_(std::move(actions)), dialogs_(dialogs) {}

void ShellScreen::SetStreamState(StreamState state) {
  {
    std::lock_guard lock(mu_);
    switch (state) {
      case StreamState::kConnecting: connection_ = {kConnectingText, ui::Importance::kWarning, true}; break;
      case StreamState::kConnected: connection_ = {kConnectedText, ui::Importance::kSuccess, true}; break;
      case StreamState::kReconnecting: connection_ = {kReconnectingText, ui::Importance::kWarning, true}; break;
    }
  }
  ui::Wake();
}

void ShellScreen::SetOutageCount(int count) {
  {
    std::lock_guard lock(mu_);
    Label banner = banner_;
    banner.visible = count > 0;
    banner.text = count > 0 ? "⚠️ Active Outage Alert: " + std::to_string(count) + " monitor(s) currently down!"
                            : std::string();
    // Set after every list fetch: an unchanged banner needs no frame.
    if (banner.visible == banner_.visible && banner.text == banner_.text) return;
    banner_ = std::move(banner);
  }
  ui::Wake();
}

void ShellScreen::SelectTab(int index) {
  if (index < 0 || index >= static_cast<int>(tabs_.size())) return;
  {
    std::lock_guard lock(mu_);
    selected_tab_ = index;
    select_request_ = index;
    request_frames_ = 0;
  }
  ui::Wake();
}

void ShellScreen::HandleChar(unsigned int c) {
  if (c == '/') {
    if (tabs_.empty()) return;
    SelectTab(0);
    if (actions_.focus_search) actions_.focus_search();
  } else if (c >= '1' && c <= '4') {
    const int pos = static_cast<int>(c - '1');
    if (static_cast<int>(tabs_.size()) > pos) SelectTab(pos);
  } else if (c == 'r') {
    if (actions_.refresh) actions_.refresh();
  }
}

ShellScreen::Label ShellScreen::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

ShellScreen::Label ShellScreen::banner() const {
  std::lock_guard lock(mu_);
  return banner_;
}

int ShellScreen::selected_tab() const {
  std::lock_guard lock(mu_);
  return selected_tab_;
}

std::vector<std::string> ShellScreen::tab_titles() const {
  std::vector<std::string> out;
  for (const auto& t : tabs_) out.push_back(t.title);
  return out;
}

namespace {

// What the user asked for in one frame; run after drawing, no lock held.
struct ShellIntents {
  bool sign_out = false;
  bool view_incidents = false;
  std::vector<unsigned int> typed;  // the window's own keys
};

// Keys typed into an entry belong to the entry; under a dialog the window
// is disabled and takes no keys either.
std::vector<unsigned int> TypedOutsideEntries(const ui::DialogManager* dialogs) {
  std::vector<unsigned int> typed;
  const ImGuiIO& io = ImGui::GetIO();
  if (!io.WantTextInput && (dialogs == nullptr || dialogs->Empty())) {
    for (ImWchar c : io.InputQueueCharacters) typed.push_back(c);
  }
  return typed;
}

// Product, connection state, the user and Sign Out; whether it was pressed.
bool DrawHeader(const ShellScreen::Label& conn, const std::string& user) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::Dummy(ImVec2(0, 2));
  ui::Label("Ostrel", {.bold = true});
  ImGui::SameLine(0, 0);
  ui::Label(" | ");
  ImGui::SameLine(0, 0);
  ui::Label(conn.text, {.importance = conn.importance});
  const float button_w = ImGui::CalcTextSize("      Sign Out").x + st.FramePadding.x * 2;
  const float user_w = ImGui::CalcTextSize(user.c_str()).x;
  const float right = ImGui::GetWindowContentRegionMax().x - button_w - user_w - st.ItemSpacing.x;
  ImGui::SameLine(std::max(right, ImGui::GetCursorPosX()));
  ImGui::AlignTextToFramePadding();
  ui::Label(user, {.importance = ui::Importance::kLow});
  ImGui::SameLine();
  return ui::IconButton("logout", "Sign Out", "sign-out");
}

// The outage banner and its View Incidents button; whether that was pressed.
bool DrawOutageBanner(const ShellScreen::Label& banner) {
  const ImGuiStyle& st = ImGui::GetStyle();
  ImGui::Separator();
  ImGui::AlignTextToFramePadding();
  ui::Label(banner.text, {.importance = ui::Importance::kDanger, .bold = true});
  const float vw = ImGui::CalcTextSize("      View Incidents").x + st.FramePadding.x * 2;
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - vw, ImGui::GetCursorPosX()));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::ImportanceColor(ui::Importance::kDanger));
  const bool pressed = ui::IconButton("incidents", "View Incidents", "view-incidents");
  ImGui::PopStyleColor();
  return pressed;
}

// The tab row and the body of the open tab; returns that tab, or -1.
int DrawTabs(const std::vector<ShellTab>& tabs, std::optional<int> request) {
  int current = -1;
  // A window narrower than the tabs scrolls them rather than cut their labels.
  if (ImGui::BeginTabBar("##shell-tabs", ImGuiTabBarFlags_FittingPolicyScroll)) {
    for (int i = 0; i < static_cast<int>(tabs.size()); ++i) {
      if (IconTab(tabs[i], i, request == i)) {
        current = i;
        ImGui::BeginChild(("##tab-body" + std::to_string(i)).c_str());
        if (tabs[i].view) tabs[i].view->Draw();
        ImGui::EndChild();
        ImGui::EndTabItem();
      }
    }
    ImGui::EndTabBar();
  }
  return current;
}

}  // namespace

void ShellScreen::NoteShownTab(int current) {
  // ImGui shows a newly selected tab from the frame after the request, so
  // the request stands until the tab bar shows that tab.
  std::lock_guard lock(mu_);
  if (select_request_ && (current == *select_request_ || ++request_frames_ > 3)) {
    select_request_.reset();
    request_frames_ = 0;
  }
  if (!select_request_ && current >= 0) selected_tab_ = current;
  if (select_request_) ui::KeepAnimating();  // the frames it waits for
}

void ShellScreen::Draw() {
  ShellIntents intents;
  intents.typed = TypedOutsideEntries(dialogs_);
  Label conn, banner;
  std::optional<int> request;
  {
    std::lock_guard lock(mu_);
    conn = connection_;
    banner = banner_;
    request = select_request_;
  }

  intents.sign_out = DrawHeader(conn, header_user_);
  if (banner.visible) intents.view_incidents = DrawOutageBanner(banner);
  NoteShownTab(DrawTabs(tabs_, request));

  // Intents run after drawing, no lock held.
  if (intents.sign_out && actions_.sign_out) actions_.sign_out();
  if (intents.view_incidents) ViewIncidents();
  for (unsigned int c : intents.typed) HandleChar(c);
}

}  // namespace ostrel::gui
