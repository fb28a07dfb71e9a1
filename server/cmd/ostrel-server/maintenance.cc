#include "server/cmd/ostrel-server/maintenance.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace ostrel::servercmd {

Maintenance::~Maintenance() {
  service.reset();
  if (store) store->Close();
}

Result<std::unique_ptr<Maintenance>> OpenMaintenance() {
  auto cfg = config::Load();
  if (!cfg.ok()) return Error::Wrap("loading configuration", cfg.error());
  auto m = std::make_unique<Maintenance>();
  m->cfg = std::move(*cfg);
  auto s = store::Store::New(Context::Background(), m->cfg.AppDSN(), 5, 1, std::chrono::seconds(60),
                             std::chrono::seconds(60));
  if (!s.ok()) return Error::Wrap("connecting to database", m->cfg.Scrub(s.error()));
  m->store = std::move(*s);
  auto box = secret::NewBox(m->cfg.primary_master_key_id, m->cfg.master_keys);
  if (!box.ok()) return Error::Wrap("initializing secret box", box.error());
  m->service = auth::NewService(&m->store->Queries(), std::make_shared<const secret::Box>(*box), &m->store->Pool());
  return m;
}

Result<std::string> ReadSecretLine(const std::string& prompt) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal) {
    std::fputs(prompt.c_str(), stderr);
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    } else {
      terminal = false;
    }
  }
  std::string line;
  bool got_any = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!got_any) return Error::New("reading password from standard input: no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace ostrel::servercmd
