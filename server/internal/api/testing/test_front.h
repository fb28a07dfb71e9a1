// Test support: a handler served over loopback HTTP, and a logger that keeps
// what it is given.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/internal/api/middleware.h"
#include "server/internal/httpd/server.h"
#include "server/internal/httpd/testing/test_client.h"
#include "server/internal/logging/log.h"

namespace ostrel::api::testing {

// Serves one handler on a loopback port for as long as the object lives. The constructor listens
// and starts the serving thread, the destructor stops both, and the port is known only through
// Addr or Url.
class Front {
 public:
  explicit Front(httpd::Handler handler) {
    httpd::ServerOptions o;
    // Port 0 asks the system for a free port, so fronts in parallel tests do not collide.
    o.addr = "127.0.0.1:0";
    o.handler = std::move(handler);
    o.own_answer_headers = ApplySecurityHeaders;
    // Listening happens before the thread starts, so the address is settled once the constructor
    // returns.
    auto s = httpd::Server::Listen(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Shutdown has to come before join, because the thread ends only when Serve returns. Destroying
  // a std::thread that is still joinable would terminate the program.
  ~Front() {
    (void)server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    thread_.join();
  }
  std::string Url(std::string_view path) const { return "http://" + server_->Addr() + std::string(path); }
  std::string Addr() const { return server_->Addr(); }

 private:
  std::unique_ptr<httpd::Server> server_;
  std::thread thread_;
};

// Keeps a copy of each record it handles, at any level. Handle is const, hence the mutable
// members, and the mutex lets several threads log at once.
class CaptureHandler final : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Error Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override { return nullptr; }

  // Returns a copy made under the lock, so a test can read it while others go on logging.
  std::vector<logging::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// The value of attribute key in r, as text ("" when absent).
inline std::string AttrText(const logging::Record& r, std::string_view key) {
  // The first attribute with the key wins, and integers come out in decimal.
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    switch (a.value.kind()) {
      case logging::Value::Kind::kInt64: return std::to_string(a.value.Int64());
      case logging::Value::Kind::kUint64: return std::to_string(a.value.Uint64());
      default: return a.value.String();
    }
  }
  return {};
}

}  // namespace ostrel::api::testing
