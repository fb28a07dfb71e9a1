/*
 * Tests DockerChecker over real HTTP on loopback, with FakeEngine playing the Engine API and
 * returning a fixed status and body. One test looks up containers by name and id in a healthy list
 * and checks the request lines the engine saw. The other feeds the checker broken answers,
 * unreachable or refused addresses and bad configuration, and tells attempted checks from those
 * not attempted.
 */
#include "server/internal/checkers/docker.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>

#include "server/internal/checkers/testing/test_peers.h"

namespace ostrel::checkers {
namespace {

using namespace std::chrono_literals;
using testing::MakeTarget;

// Covers a running container, a stopped one with two names and a capitalised state, and one
// without a name. The keys the checker does not read, such as "Image" and "Labels", show that
// extra fields do not stop the decoding.
constexpr const char* kContainers = R"([
  {"Id": "4f66ad9a0b2e3c1d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5", "Names": ["/web"],
   "Image": "nginx", "State": "running", "Status": "Up 2 hours", "Labels": {"a": "b"}},
  {"Id": "9c1e0d2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d", "Names": ["/db", "/app/db"],
   "State": "Exited", "Status": "Exited (1) 3 minutes ago"},
  {"Id": "abc123nameless", "Names": [], "State": "running", "Status": "Up 1 second"}
])";

// A stand-in for the Engine API on loopback: answers every request with one
// status and body, and remembers the request lines it saw.
class FakeEngine {
 public:
  FakeEngine(int status, std::string body)
      : status_(status), body_(std::move(body)), peer_([this](int fd) { Serve(fd); }) {}
  std::string Url() const { return fmt::format("http://127.0.0.1:{}", peer_.Port()); }
  std::vector<std::string> RequestLines() const {
    // Serve adds lines while the test may be reading, so the caller gets a copy made under the
    // lock.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Serve(int fd) {
    const std::string req = testing::ReadRequestHead(fd);
    // A connection that brings no request head is dropped without a reply and leaves no entry in
    // lines_.
    if (req.empty()) return;
    {
      std::lock_guard lock(mu_);
      // Keeps the text before the first line break, for example "GET /containers/json?all=1
      // HTTP/1.1". The lock covers just this step and is released before the reply is sent.
      lines_.push_back(req.substr(0, req.find("\r\n")));
    }
    // Content-Length is taken from the body itself, so even the garbled list is a complete HTTP
    // response and fails in the JSON parser, not in the transport.
    testing::SendText(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                      "Connection: close\r\n\r\n",
                                      status_, body_.size()));
    testing::SendText(fd, body_);
  }

  const int status_;
  const std::string body_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  testing::TcpPeer peer_;           // last: it calls Serve until destroyed
};

TEST(DockerCheckerTest, FindsContainersByNameOrId) {
  FakeEngine engine(200, kContainers);
  struct Case {
    const char* container;
    bool up;
    const char* state;  // details; empty for none
    const char* diagnostic;
  };
  // "4f66ad9a0b2e" is the first 12 characters of the first id and matches as its start. "db"
  // matches the first of two names. "/web" fails because the slash is dropped from the listed
  // names but not from the configured one.
  const Case cases[] = {
      {"web", true, "running", ""},
      {"4f66ad9a0b2e", true, "running", ""},  // the short id
      {"db", false, "Exited", "container is in state \"Exited\" (expected running)"},
      {"/web", false, "", "container \"/web\" not found"},
      // A container without a name is never matched, not even by its id.
      {"abc123", false, "", "container \"abc123\" not found"},
  };
  DockerChecker checker(testing::LoopbackPolicy());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    // The address is given with a trailing slash on purpose; the request lines checked at the end
    // would show "//containers" if it were kept.
    const std::string config = fmt::format(R"({{"proxy_url":"{}/","container_name":"{}"}})", engine.Url(), c.container);
    const Result r = checker.Check(Context(), MakeTarget(config));
    EXPECT_EQ(r.raw_success, c.up);
    EXPECT_EQ(r.diagnostic, c.diagnostic);
    if (*c.state != '\0') {
      EXPECT_EQ(r.details, (json::Value{{"container_state", c.state}}));
    } else {
      // Details appear only once a container was found, so a failed search must leave them null
      // rather than empty.
      EXPECT_TRUE(r.details.is_null());
    }
  }
  // One trailing "/" of the base address is dropped.
  for (const std::string& line : engine.RequestLines()) EXPECT_EQ(line, "GET /containers/json?all=1 HTTP/1.1");
}

TEST(DockerCheckerTest, EngineAndConfigurationFailures) {
  FakeEngine broken(500, R"({"message":"daemon error"})");
  // Valid HTTP whose JSON breaks off in the middle of an object.
  FakeEngine garbled(200, "[{\"Id\": ");
  // One byte over the limit, 8388609 in all. Spaces are harmless to a JSON parser, so the size is
  // what the expected message is about.
  FakeEngine huge(200, std::string(DockerChecker::kMaxListBytes + 1, ' '));
  // Kept in a variable for the whole test, so the object outlives the checks that use its port.
  const testing::ClosedPort closed_port;
  const uint16_t closed = closed_port.Port();
  struct Case {
    std::shared_ptr<netx::Policy> policy;
    std::string url;
    bool attempted;
    const char* diagnostic;  // a part of it
  };
  // The broken engine appears twice: with a policy that permits loopback its status 500 is an
  // attempt, with the default policy the connection is refused and nothing was attempted. An
  // unreadable or oversized list says nothing about the container, so it is not an attempt either.
  const Case cases[] = {
      {testing::LoopbackPolicy(), broken.Url(), true, "docker proxy returned status 500"},
      {testing::LoopbackPolicy(), fmt::format("http://127.0.0.1:{}", closed), true, "docker proxy connection failed: "},
      {testing::LoopbackPolicy(), garbled.Url(), false, "failed parsing container list: "},
      {testing::LoopbackPolicy(), huge.Url(), false, "response body exceeds maximum allowed size"},
      {netx::DefaultPolicy(), broken.Url(), false, "docker proxy connection failed: "},  // loopback refused by default
      {testing::LoopbackPolicy(), "unix:///var/run/docker.sock", false, "unsupported protocol scheme"},
      {testing::LoopbackPolicy(), "", false, "proxy_url and container_name are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string config = fmt::format(R"({{"proxy_url":"{}","container_name":"web"}})", c.url);
    // With an upside-down target a failed attempt becomes success, while a check that was not
    // attempted stays unsuccessful. success therefore equals attempted in each case.
    const Result r = DockerChecker(c.policy).Check(Context(), MakeTarget(config, 10s, /*upside_down=*/true));
    EXPECT_FALSE(r.raw_success);
    EXPECT_EQ(r.success, c.attempted);
    EXPECT_NE(r.diagnostic.find(c.diagnostic), std::string::npos) << r.diagnostic;
  }
}

}  // namespace
}  // namespace ostrel::checkers
