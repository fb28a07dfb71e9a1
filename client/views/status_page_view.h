// The status pages tab and the maintenance scheduling dialog. Both work
// without the server: the page list starts from one built-in sample page
// on every start of the client and lives in memory only.
// StatusPageView is thread-safe: the pages sit behind the view's lock.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/ui/dialogs.h"
#include "client/ui/window.h"
#include "client/views/view.h"
#include "core/pkg/types/names.h"

namespace ostrel::views {

struct StatusPageItem {
  int64_t id = 0;
  std::string slug;
  std::string title;
  std::string description;
  bool is_public = false;
  // Whether /status/<slug> serves the page. The server offers no status
  // pages: only the built-in sample claims to be, and it says it is one.
  bool published = false;
};

struct StatusPageRow {
  std::string title;      // "Title (Description)"
  std::string slug_line;  // "Slug: /status/x | Public: true", or kPageKeptHere for a page not published
};

StatusPageRow MakeStatusPageRow(const StatusPageItem& page);

StatusPageItem SampleStatusPage();

// The create dialog's checks in order: the first failure's message, or an
// empty text when slug and title pass.
std::string CheckStatusPageInput(std::string_view slug, std::string_view title);

// What a saved page is instead of public: the server never sees it.
inline constexpr char kPageKeptHere[] = "kept in this window only, not published";
std::string PageNotPublishedText(const StatusPageItem& page);

// The line under the tab's title: the entries below are built in.
inline constexpr char kStatusPagesSampleNote[] = "Sample entries: this server offers no list of status pages.";

class StatusPageView : public View, public std::enable_shared_from_this<StatusPageView> {
 public:
  // window: parent of the view's dialogs (may be nullptr: none open).
  StatusPageView(ui::Window* window, types::UserRole role);

  void Draw() override;

  // Only the exact role "admin" sees "New Status Page".
  bool shows_new_page_button() const { return user_role_ == "admin"; }
  std::vector<StatusPageItem> Pages() const;
  // What "New Status Page" and a row's "Preview (Anonymous)" open; a row
  // outside the list opens nothing.
  void OpenCreateDialog();
  void OpenPreview(size_t row);
  // Appends a page numbered count + 1, kept in this window only (slugs need
  // not be unique), and says so in a warning over the window.
  StatusPageItem AddPage(std::string slug, std::string title, std::string description, bool is_public);

 private:
  ui::Window* const win_;
  const types::UserRole user_role_;

  mutable std::mutex mu_;  // guards pages_
  std::vector<StatusPageItem> pages_;
};

std::shared_ptr<StatusPageView> NewStatusPageView(ui::Window* window, const types::UserRole& role);

// "Create Status Page": the inputs are public so tests type as a user would.
class StatusPageCreateDialog : public ui::Dialog {
 public:
  struct Input {
    std::string slug, title, description;
    bool expose = true;
  };
  explicit StatusPageCreateDialog(std::weak_ptr<StatusPageView> view) : view_(std::move(view)) {}
  std::string Title() const override { return "Create Status Page"; }
  ImVec2 Size() const override { return ImVec2(480, 380); }
  void DrawContent(ui::DialogFrame& frame) override;

  Input& input() { return input_; }
  const std::string& error() const { return error_; }
  // "Save Status Page": on a failed check sets the error line and stays
  // open; otherwise hides the dialog and appends the page. Returns success.
  bool Save();

 private:
  // Runs the checks; on success the call that appends the page.
  std::function<void()> Check();
  std::weak_ptr<StatusPageView> view_;
  Input input_;
  std::string error_;
};

// "<title> Preview": fixed sample rows, the same for every page.
class StatusPagePreviewDialog : public ui::Dialog {
 public:
  explicit StatusPagePreviewDialog(StatusPageItem page) : page_(std::move(page)) {}
  std::string Title() const override { return page_.title + " Preview"; }
  ImVec2 Size() const override { return ImVec2(460, 300); }
  void DrawContent(ui::DialogFrame& frame) override;
  const StatusPageItem& page() const { return page_; }

 private:
  const StatusPageItem page_;
};

using MaintenanceScheduleCallback = std::function<void(const std::string& title, const std::string& description,
                                                       int64_t start_offset_hours, int64_t end_offset_hours)>;

struct MaintenanceSchedule {
  std::string error;  // the first failed check's message; empty on success
  std::string title, description;
  int64_t start_offset_hours = 0;
  int64_t end_offset_hours = 0;
};

// The scheduling dialog's checks in order, on the texts as typed.
MaintenanceSchedule CheckMaintenanceSchedule(std::string_view title, std::string_view start_offset,
                                             std::string_view duration, std::string_view description);

class MaintenanceSchedulingDialog : public ui::Dialog {
 public:
  static constexpr const char* kStrategies[] = {"One-Off Window", "Weekly Recurring", "Monthly Recurring"};
  struct Input {
    std::string title;
    int strategy = 0;  // index into kStrategies; never handed on
    std::string start_offset = "24";
    std::string duration = "2";
    std::string description;
  };
  explicit MaintenanceSchedulingDialog(MaintenanceScheduleCallback on_schedule)
      : on_schedule_(std::move(on_schedule)) {}
  std::string Title() const override { return "Schedule Maintenance Window"; }
  ImVec2 Size() const override { return ImVec2(500, 420); }
  void DrawContent(ui::DialogFrame& frame) override;

  Input& input() { return input_; }
  const std::string& error() const { return error_; }
  // "Schedule": on a failed check sets the error line and stays open;
  // otherwise hides the dialog, then calls the callback. Returns success.
  bool Schedule();

 private:
  // Runs the checks; on success the call to make once the dialog is closed.
  std::function<void()> Check();
  const MaintenanceScheduleCallback on_schedule_;
  Input input_;
  std::string error_;
};

// Does nothing without a window; returns at once. on_schedule may be empty.
void ShowMaintenanceSchedulingDialog(ui::Window* parent, MaintenanceScheduleCallback on_schedule);

}  // namespace ostrel::views
