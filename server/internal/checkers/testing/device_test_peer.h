// Test support: a stand-in for a network device's web interface (a RouterOS
// REST API or a UniFi controller), served on a loopback port over HTTP or
// HTTPS. No such device can run here, so the test decides each answer,
// including dropping or resetting the connection the way a restarting
// device does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::checkers::testing {

struct DeviceRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (name in any case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct DeviceReply {
  enum class Action {
    kAnswer,  // send the status, headers and body
    kClose,   // read the request, then close without a word
    kReset,   // read the request, then reset the connection
  };
  Action action = Action::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static DeviceReply Json(int status, std::string body) {
    return {Action::kAnswer, status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
  static DeviceReply Status(int status) { return {Action::kAnswer, status, {}, ""}; }
};

class FakeDevice {
 public:
  using Handler = std::function<DeviceReply(const DeviceRequest&)>;
  struct Options {
    bool tls = false;                 // HTTPS with a throwaway self-signed certificate
    bool reset_in_handshake = false;  // reset every connection before any request can arrive
    bool ipv6 = false;                // listen on ::1 instead of 127.0.0.1
  };

  explicit FakeDevice(Handler handler) : FakeDevice(std::move(handler), Options{}) {}
  FakeDevice(Handler handler, Options options);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  uint16_t Port() const { return port_; }
  // Every request read so far, in arrival order.
  std::vector<DeviceRequest> Requests() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  Handler handler_;
  Options options_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of the header
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<DeviceRequest> requests_;  // guarded by mu_
};

}  // namespace ostrel::checkers::testing
