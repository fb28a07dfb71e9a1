/*
 * Tests both capped readers around their limit: which bytes are kept, and whether an overrun is
 * reported. The pull side runs each size against several chunk sizes, because the limit can fall
 * at the end of a read or inside one.
 */
#include "server/internal/netx/bounded_reader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "server/internal/netx/errors.h"

namespace ostrel::netx {
namespace {

// Hands out a string a few bytes at a time, then ErrEOF.
class StringReader final : public Reader {
 public:
  StringReader(std::string s, size_t chunk) : s_(std::move(s)), chunk_(chunk) {}
  ReadResult Read(std::span<char> buf) override {
    // The end comes as a read of its own, after the last byte, so a body of exactly the limit is
    // recognised only by the look-ahead.
    if (pos_ == s_.size()) return {0, ErrEOF()};
    const size_t n = std::min({buf.size(), chunk_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string s_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(BoundedReaderTest, Limits) {
  struct Case {
    size_t size, limit;
    bool too_large;
  };
  const Case cases[] = {{0, 10, false}, {9, 10, false}, {10, 10, false}, {11, 10, true}, {100000, 65536, true}};
  for (const Case& c : cases) {
    // Chunks of 3 do not divide 10: after 9 bytes there is room for 1, so the last read is
    // trimmed.
    for (size_t chunk : {1u, 3u, 100000u}) {
      StringReader src(std::string(c.size, 'x'), chunk);
      BoundedReader r(src, static_cast<int64_t>(c.limit));
      std::string out;
      Error err = ReadAll(r, out);
      EXPECT_EQ(err.Is(ErrBodyTooLarge()), c.too_large) << c.size << "/" << c.limit << " chunk " << chunk;
      EXPECT_EQ(out.size(), std::min(c.size, c.limit)) << c.size << "/" << c.limit << " chunk " << chunk;
    }
  }
}

TEST(BoundedBufferTest, KeepsPrefixAndFlagsOverflow) {
  BoundedBuffer exact(6);
  EXPECT_TRUE(exact.Append("abc"));
  EXPECT_TRUE(exact.Append("def"));
  EXPECT_FALSE(exact.TooLarge());
  BoundedBuffer over(6);
  EXPECT_TRUE(over.Append("abcd"));
  EXPECT_FALSE(over.Append("efgh"));
  EXPECT_TRUE(over.TooLarge());
  EXPECT_EQ(over.Data(), "abcdef");
}

}  // namespace
}  // namespace ostrel::netx
