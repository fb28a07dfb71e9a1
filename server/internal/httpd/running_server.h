// A test server on a loopback port, served on its own thread and shut down
// when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "server/internal/httpd/server.h"

namespace ostrel::httpd::testing {

class RunningServer {
 public:
  explicit RunningServer(Handler h, const std::function<void(ServerOptions&)>& tweak = nullptr) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = std::move(h);
    if (tweak) tweak(o);
    auto s = Server::Listen(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }
  ~RunningServer() {
    (void)server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5)));
    thread_.join();
  }
  std::string Addr() const { return server_->Addr(); }
  std::string Url(std::string_view path) const { return "http://" + Addr() + std::string(path); }
  Server& server() { return *server_; }
  std::thread& thread() { return thread_; }
  Error serve_err_;  // what Serve returned, once thread() has ended

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace ostrel::httpd::testing
