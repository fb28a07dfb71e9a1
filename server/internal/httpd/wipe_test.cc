// A request's body (a password, say) leaves no copy in the server's memory,
// freed or not, once the request is done: searched for in the process's
// writable memory as a core dump would show it. Under AddressSanitizer freed
// blocks stay untouched for a while, so a block that was not overwritten is
// found for certain.
#include "server/internal/httpd/wipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/internal/httpd/running_server.h"
#include "server/internal/httpd/testing/test_client.h"

namespace ostrel::httpd {
namespace {

using namespace std::chrono_literals;
using Running = testing::RunningServer;

// The secret is kept with each byte xor'ed with kMask, and the memory read
// is compared with it byte by byte, unmasked one at a time: the secret itself
// is never in this process's memory while the search runs, or it would find
// itself.
constexpr char kMask = 0x5A;

bool HoldsAt(const char* p, std::string_view masked) {
  for (char c : masked)
    if ((*p++ ^ kMask) != c) return false;
  return true;
}

// Whether the process's writable memory holds the text given masked.
bool MemoryHolds(std::string_view masked) {
  std::ifstream maps("/proc/self/maps");
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  // What is read is overwritten when freed: a copy found would be found
  // again in this buffer, freed, by the next search.
  std::vector<char, WipingAllocator<char>> buf(1 << 20);
  const size_t overlap = masked.size() - 1;  // a copy across two reads
  bool found = false;
  std::string line;
  while (!found && std::getline(maps, line)) {
    uint64_t begin = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &begin, &end, perms) != 3) continue;
    // Reserved ranges of terabytes (the sanitizers' shadow) hold no data.
    if (perms[0] != 'r' || perms[1] != 'w' || end - begin > (uint64_t{1} << 32)) continue;
    for (uint64_t at = begin; at < end && !found; at += buf.size() - overlap) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
      const ssize_t n = pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      const char* last = buf.data() + n - static_cast<ssize_t>(masked.size());
      for (const char* p = buf.data(); p <= last && !found; ++p) {
        p = static_cast<const char*>(std::memchr(p, masked[0] ^ kMask, static_cast<size_t>(last - p) + 1));
        if (p == nullptr) break;
        found = HoldsAt(p, masked);
      }
      if (static_cast<size_t>(n) < want) break;
    }
  }
  close(mem);
  return found;
}

// A random password of n hexadecimal digits, masked.
std::string MaskedPassword(size_t n) {
  std::vector<unsigned char> random(n);
  EXPECT_EQ(RAND_bytes(random.data(), static_cast<int>(n)), 1);
  std::string masked;
  for (unsigned char r : random) masked.push_back(static_cast<char>("0123456789abcdef"[r % 16] ^ kMask));
  return masked;
}

// Where a request holds the password: as many "*" as it has characters.
std::string Marker(size_t n) { return std::string(n, '*'); }

// request with the password in place of each marker, unmasked only inside
// the text returned.
WipedString RequestWith(std::string_view request, std::string_view masked) {
  WipedString out(request);
  for (size_t at = request.find('*'); at != std::string_view::npos; at = request.find('*', at + masked.size())) {
    for (size_t i = 0; i < masked.size(); ++i) out[at + i] = static_cast<char>(masked[i] ^ kMask);
  }
  return out;
}

std::string Sized(std::string_view head, std::string_view body) {
  return std::string(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string Repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string Chunk(std::string_view bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + std::string(bytes) + "\r\n";
}

TEST(Wipe, RequestBodiesLeaveNoCopyInMemory) {
  Running srv(
      [](Request& r) {
        if (r.path == "/form") {
          (void)r.FormValue("csrf_token");  // parses the other fields too
        } else {
          (void)r.Body();
        }
        return Response::Text(200, "ok");
      },
      [](ServerOptions& o) { o.max_body_bytes = 8192; });
  const std::string json = "POST /json HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  const std::string form =
      "POST /form HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    size_t password_size;
    std::string request;  // with the password's Marker
    bool keep_open;       // the connection stays open, idle, while memory is searched
  };
  const std::vector<Case> cases = {
      {"a JSON body, the connection kept open", 32,
       Sized(json, R"({"username":"admin","password":")" + Marker(32) + R"("})"), true},
      {"a chunked body that grows after the password", 32,
       json + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunk(R"({"username":"admin","password":")" + Marker(32) + R"("})") + Chunk(std::string(3000, ' ')) +
           Chunk(std::string(3000, ' ')) + Chunk("\n") + "0\r\n\r\n",
       false},
      {"a form whose other field the handler reads", 32,
       Sized(form, "username=admin&password=" + Marker(32) + "&csrf_token=t"), false},
      {"a body short enough to be kept inside the text object, the connection kept open", 12,
       Sized(json, "p=" + Marker(12)), true},
      {"a chunked body over the limit, cut short", 32,
       json + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunk(R"({"password":")" + Marker(32) + R"("})") + Chunk(std::string(10000, ' ')) + "0\r\n\r\n",
       false},
      {"a body over the limit, never read but drained before the close", 32,
       Sized(json, std::string(9000, ' ') + Repeated(Marker(32) + " ", 100)), false},
  };
  // The first round is not searched: the first call of a library function
  // resolves its address and saves the registers meanwhile, request bytes
  // in them included, on the thread's stack, where later calls overwrite
  // them.
  for (const bool searched : {false, true}) {
    for (const Case& c : cases) {
      const std::string masked = MaskedPassword(c.password_size);
      ASSERT_FALSE(MemoryHolds(masked)) << c.name;
      WipedString request = RequestWith(c.request, masked);
      testing::RawConn conn(srv.Addr());
      EXPECT_EQ(conn.Send(std::string_view(request.data(), request.size()), 5s), testing::RawConn::Sent::kAll);
      Wipe(request);
      // The answer's head, or all of it until the server closes.
      const std::string answer = conn.ReadFor(5s, c.keep_open ? "\r\n\r\n" : "");
      EXPECT_EQ(answer.substr(0, 9), "HTTP/1.1 ") << c.name;
      // The server frees a connection's memory a moment after it closes.
      bool held = searched;
      for (int i = 0; i < 50 && held; ++i) {
        held = MemoryHolds(masked);
        if (held) std::this_thread::sleep_for(100ms);
      }
      EXPECT_FALSE(held) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrel::httpd
