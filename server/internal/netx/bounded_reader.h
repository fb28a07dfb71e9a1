// Readers with a size cap, so one response can never take unbounded memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/pkg/runtime/error.h"

namespace ostrel::netx {

// End of input; test with Error::Is.
const Error& ErrEOF();  // "EOF"

// A byte source read in pieces. Like a stream read, n bytes may come with an
// error; n == 0 with no error means "try again".
struct ReadResult {
  size_t n = 0;
  Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual ReadResult Read(std::span<char> buf) = 0;
};

// Delivers at most max_bytes of r. A source of exactly max_bytes reads
// cleanly; a longer one gives its first max_bytes followed by ErrBodyTooLarge.
// Not thread-safe; r must outlive it.
class BoundedReader final : public Reader {
 public:
  BoundedReader(Reader& r, int64_t max_bytes) : r_(r), max_bytes_(max_bytes) {}
  ReadResult Read(std::span<char> buf) override;

 private:
  Reader& r_;
  const int64_t max_bytes_;
  int64_t read_ = 0;
  // What the look-ahead read ended with once the limit was reached exactly;
  // returned by later reads so that an exact-size body ends cleanly.
  Error after_limit_;
  bool at_limit_clean_ = false;
};

// Reads r until ErrEOF into out; returns the first other error.
Error ReadAll(Reader& r, std::string& out);

// The push-style twin for transfers that hand over chunks (libcurl's write
// callback): keeps up to max_bytes and remembers whether more arrived.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(int64_t max_bytes) : max_bytes_(max_bytes) {}
  // Appends what fits; false (and TooLarge()) once anything did not fit, so
  // the caller can abort the transfer.
  bool Append(std::string_view chunk);
  bool TooLarge() const { return too_large_; }
  const std::string& Data() const& { return data_; }
  std::string Take() && { return std::move(data_); }

 private:
  const int64_t max_bytes_;
  std::string data_;
  bool too_large_ = false;
};

}  // namespace ostrel::netx
