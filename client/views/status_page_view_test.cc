/*
 * Tests the input checks as plain functions over tables of cases, then works the dialogs on a
 * headless window by filling their inputs and calling Save or Schedule, without drawing a frame. A
 * dialog is fetched from the top of the window's stack right after the call that should open it,
 * so the order of opening, fetching and submitting matters. Outcomes are read from copies of the
 * view's page list, from the dialogs themselves, or from a vector the schedule callback fills.
 */
#include "client/views/status_page_view.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client/views/message_dialogs.h"

namespace ostrel::views {
namespace {

// Null means either an empty stack or a top dialog of another type, so a check against null also
// proves which dialog was opened last.
template <typename D>
std::shared_ptr<D> TopDialog(ui::Window* w) {
  auto stack = w->dialogs().Stack();
  return stack.empty() ? nullptr : std::dynamic_pointer_cast<D>(stack.back());
}

// The messages are written out again here, so a change to the wording in the view fails a test.
constexpr char kSlugEmpty[] = "⚠️ Status page slug cannot be empty.";
constexpr char kSlugChars[] = "⚠️ Status page slug can only contain letters, numbers, and hyphens.";
constexpr char kTitleEmpty[] = "⚠️ Status page title cannot be empty.";

TEST(StatusPageView, OnlyExactAdminSeesNewStatusPage) {
  // The comparison is exact, so "Admin" counts as an ordinary role. No dialog is opened, which is
  // why a null window will do.
  for (const auto& [role, shown] :
       std::vector<std::pair<std::string, bool>>{{"admin", true}, {"Admin", false}, {"user", false}, {"", false}}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(NewStatusPageView(nullptr, role)->shows_new_page_button(), shown);
  }
}

TEST(StatusPageView, CreateChecksInOrder) {
  struct Case {
    std::string slug, title, want;
  };
  // Rows with two faults fix the order of the checks: an empty slug with an empty title reports
  // the slug. "café" covers bytes beyond ASCII, and "  Status2  " shows that outer blanks are no
  // fault.
  const Case cases[] = {
      {"", "", kSlugEmpty},         {"   ", "T", kSlugEmpty},
      {"bad slug", "", kSlugChars},  // the slug is checked before the title
      {"a/b", "T", kSlugChars},     {"a_b", "T", kSlugChars},
      {"a.b", "T", kSlugChars},     {"a?b", "T", kSlugChars},
      {"café", "T", kSlugChars},    {"public-services", " \t ", kTitleEmpty},
      {"public-services", "T", ""}, {"  Status2  ", "T", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slug + "|" + c.title);
    EXPECT_EQ(CheckStatusPageInput(c.slug, c.title), c.want);
  }
}

TEST(StatusPageView, SaveAppendsTrimmedPagesAndKeepsDuplicates) {
  auto window = ui::Window::Headless();
  auto view = NewStatusPageView(window.get(), "admin");
  // ASSERT rather than EXPECT, because the next lines index the first page and must not run on an
  // empty list.
  ASSERT_EQ(view->Pages().size(), 1u);
  EXPECT_EQ(MakeStatusPageRow(view->Pages()[0]).title,
            "Ostrel Global Status (Live operational status of core infrastructure services.)");
  EXPECT_EQ(MakeStatusPageRow(view->Pages()[0]).slug_line, "Slug: /status/default | Public: true");

  view->OpenCreateDialog();
  auto dialog = TopDialog<StatusPageCreateDialog>(window.get());
  ASSERT_NE(dialog, nullptr);
  // The values follow the order of Input: slug, title, description, expose.
  dialog->input() = {"bad slug", "Title", "", false};
  EXPECT_FALSE(dialog->Save());
  EXPECT_EQ(dialog->error(), kSlugChars);
  EXPECT_FALSE(dialog->IsHidden());
  EXPECT_EQ(dialog->input().slug, "bad slug");  // a failed check keeps the input
  EXPECT_EQ(view->Pages().size(), 1u);

  // The same dialog is submitted again, as the failure left it open. Once trimmed, the slug equals
  // that of the sample page, so this covers trimming and duplicates together.
  dialog->input() = {" default ", "  Internal  ", "", false};
  EXPECT_TRUE(dialog->Save());
  EXPECT_TRUE(dialog->IsHidden());
  std::vector<StatusPageItem> pages = view->Pages();
  ASSERT_EQ(pages.size(), 2u);
  // One page was there before, so the new one is numbered 1 + 1 = 2.
  EXPECT_EQ(pages[1].id, 2);
  EXPECT_EQ(pages[1].slug, "default");
  EXPECT_EQ(MakeStatusPageRow(pages[1]).title, "Internal ()");
  // The server serves no page: a saved one is never shown as public, and
  // saving says so under a warning sign.
  EXPECT_FALSE(pages[1].published);
  EXPECT_EQ(MakeStatusPageRow(pages[1]).slug_line, "Slug: /status/default | kept in this window only, not published");
  // AddPage ran inside Save and put its warning on the stack, so that is now the top dialog.
  auto said = TopDialog<MessageDialog>(window.get());
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->Title(), "New Status Page");
  EXPECT_EQ(said->kind(), MessageKind::kWarning);
  EXPECT_EQ(said->message(),
            "This server offers no status pages, so /status/default was not published: the page is kept in this "
            "window only and is gone when it closes.");
  view->OpenCreateDialog();
  auto second = TopDialog<StatusPageCreateDialog>(window.get());
  ASSERT_NE(second, nullptr);
  second->input() = {"public-services", "Public", "", true};  // exposed, and still not public
  EXPECT_TRUE(second->Save());
  // Fetched again, since the earlier copy does not see pages added after it was taken.
  pages = view->Pages();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(MakeStatusPageRow(pages[2]).slug_line,
            "Slug: /status/public-services | kept in this window only, not published");

  // Rows count from 0, so 1 is the page titled "Internal"; an index off by one would show another
  // title.
  view->OpenPreview(1);
  auto preview = TopDialog<StatusPagePreviewDialog>(window.get());
  ASSERT_NE(preview, nullptr);
  EXPECT_EQ(preview->Title(), "Internal Preview");
  // Three pages make 0 to 2 the valid rows, so 3 is the first one outside. An unchanged stack size
  // shows that nothing opened.
  const size_t open = window->dialogs().Stack().size();
  view->OpenPreview(3);  // no such row
  EXPECT_EQ(window->dialogs().Stack().size(), open);
}

constexpr char kTitleMissing[] = "⚠️ Maintenance window title cannot be empty.";
constexpr char kBadStart[] = "⚠️ Start offset must be a non-negative number of hours.";
constexpr char kBadDuration[] = "⚠️ Duration must be at least 1 hour.";
constexpr char kTooLate[] = "⚠️ Start offset plus duration is too large.";

TEST(MaintenanceSchedulingDialog, ChecksInOrderAndEndIsStartPlusDuration) {
  // Valid as a start or as a duration taken alone, so the cases that use it can fail only on the
  // sum.
  const std::string max = std::to_string(std::numeric_limits<int64_t>::max());
  struct Case {
    std::string title, start, duration, want_error;
    int64_t start_hours = 0, end_hours = 0;
  };
  // The row with "-1" and "0" breaks both number rules and must report the start. A leading plus
  // and outer blanks are accepted: " 5 " and " 2 " give 5 and 7. Failing rows leave the expected
  // hours at 0, and these are not compared.
  const Case cases[] = {
      {" ", "abc", "0", kTitleMissing},  // the title is checked first
      {"T", "-1", "0", kBadStart},      {"T", "abc", "2", kBadStart},  {"T", "", "2", kBadStart},
      {"T", "1.5", "2", kBadStart},     {"T", "0", "0", kBadDuration}, {"T", "0", "-3", kBadDuration},
      {"T", "0", "x", kBadDuration},    {"T", max, "1", kTooLate},     {"T", "0", "1", "", 0, 1},
      {"T", " 5 ", " 2 ", "", 5, 7},    {"T", "+24", "2", "", 24, 26}, {"T", "1", max, kTooLate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + "|" + c.start + "|" + c.duration);
    const MaintenanceSchedule s = CheckMaintenanceSchedule(c.title, c.start, c.duration, "");
    EXPECT_EQ(s.error, c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(s.start_offset_hours, c.start_hours);
      EXPECT_EQ(s.end_offset_hours, c.end_hours);
    }
  }
  // The largest end that fits is accepted.
  const MaintenanceSchedule edge = CheckMaintenanceSchedule("T", std::to_string(INT64_MAX - 1), "1", "");
  // INT64_MAX - 1 plus 1 lands exactly on the limit; the table holds the case one hour beyond it.
  EXPECT_EQ(edge.error, "");
  EXPECT_EQ(edge.end_offset_hours, INT64_MAX);
}

TEST(MaintenanceSchedulingDialog, ScheduleHandsOnTrimmedTextsOnce) {
  // Must return without using the null window.
  ShowMaintenanceSchedulingDialog(nullptr, [](auto&&...) { FAIL() << "no window, no dialog"; });
  auto window = ui::Window::Headless();
  struct Call {
    std::string title, description;
    int64_t start, end;
  };
  // Keeps each call, so the test can check how often the callback ran as well as what it received.
  std::vector<Call> calls;
  ShowMaintenanceSchedulingDialog(window.get(), [&](const std::string& t, const std::string& d, int64_t s, int64_t e) {
    calls.push_back({t, d, s, e});
  });
  auto dialog = TopDialog<MaintenanceSchedulingDialog>(window.get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->Title(), "Schedule Maintenance Window");
  EXPECT_EQ(dialog->input().start_offset, "24");
  EXPECT_EQ(dialog->input().duration, "2");

  // The default offset and duration are valid, so the empty title is the one fault here.
  EXPECT_FALSE(dialog->Schedule());
  EXPECT_EQ(dialog->error(), kTitleMissing);
  EXPECT_FALSE(dialog->IsHidden());
  EXPECT_TRUE(calls.empty());

  dialog->input().title = "  OS upgrade ";
  // Line breaks at the ends are trimmed like blanks, while the space inside "reboot all" stays.
  dialog->input().description = "\nreboot all\n";
  dialog->input().strategy = 2;  // not handed on
  EXPECT_TRUE(dialog->Schedule());
  EXPECT_TRUE(dialog->IsHidden());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "OS upgrade");
  EXPECT_EQ(calls[0].description, "reboot all");
  EXPECT_EQ(calls[0].start, 24);
  // The end is an offset like the start, 24 + 2 = 26, not the duration.
  EXPECT_EQ(calls[0].end, 26);
  // The input is still valid, so the refusal comes from the dialog being closed, and the callback
  // is not run twice.
  EXPECT_FALSE(dialog->Schedule());  // a second press of a closed dialog
  EXPECT_EQ(calls.size(), 1u);

  // Without a callback a successful schedule still closes the dialog.
  ShowMaintenanceSchedulingDialog(window.get(), {});
  // This is a fresh dialog with an empty title, so it needs one before it can pass.
  auto quiet = TopDialog<MaintenanceSchedulingDialog>(window.get());
  quiet->input().title = "x";
  EXPECT_TRUE(quiet->Schedule());
  EXPECT_TRUE(quiet->IsHidden());
}

}  // namespace
}  // namespace ostrel::views
