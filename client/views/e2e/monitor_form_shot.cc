// Opens the monitor form in a real window, fills it from a quick template
// and writes one screenshot (to the file named by OSTREL_TEST_SCREENSHOT),
// then closes. For the screenshot test, in a throwaway X server.
// Usage: monitor_form_shot <template index> [save]  (save: press Save once)
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "client/views/monitor_form.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  auto created = ui::Window::Create("Monitor form", 1024, 700);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().Text().c_str());
    return 1;
  }
  std::unique_ptr<ui::Window> window = std::move(*created);
  views::ShowMonitorFormModal(window.get(), std::nullopt, nullptr);
  auto form = std::dynamic_pointer_cast<views::MonitorFormDialog>(window->dialogs().Stack().back());
  form->model().ApplyTemplate(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1);
  form->model().RunTest();
  if (argc > 2 && std::string_view(argv[2]) == "save") (void)form->model().Save();
  window->Show();
  // The loop draws a frame at least every 100 ms; the shot is taken in the
  // frame after the signal. A loaded machine may draw late, so the signal is
  // repeated until the picture is there.
  const char* shot = std::getenv("OSTREL_TEST_SCREENSHOT");
  std::thread driver([w = window.get(), shot] {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the dialog settles its layout
    for (int i = 0; i < 600; ++i) {
      ::raise(SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (shot == nullptr) break;
      std::error_code ec;
      const auto size = std::filesystem::file_size(shot, ec);
      if (!ec && size > 0) break;
    }
    w->RequestClose();
  });
  window->Run();
  driver.join();
  return 0;
}
