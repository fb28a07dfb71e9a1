/*
 * Caps how much is taken from a source, in a pull form (BoundedReader, drained by ReadAll) and a
 * push form (BoundedBuffer). Both keep the bytes up to the limit and report the excess separately.
 */
#include "server/internal/netx/bounded_reader.h"

#include "server/internal/netx/errors.h"

namespace ostrel::netx {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

ReadResult BoundedReader::Read(std::span<char> buf) {
  if (read_ >= max_bytes_) return {0, at_limit_clean_ ? after_limit_ : ErrBodyTooLarge()};
  const auto room = static_cast<uint64_t>(max_bytes_ - read_);
  if (buf.size() > room) buf = buf.first(static_cast<size_t>(room));
  ReadResult r = r_.Read(buf);
  read_ += static_cast<int64_t>(r.n);
  if (!r.err && read_ >= max_bytes_) {
    // Only a further byte tells "exactly the limit" from "too large".
    char extra = 0;
    ReadResult probe = r_.Read({&extra, 1});
    // The bytes up to the limit are delivered together with the error; the extra byte is dropped.
    if (probe.n > 0) return {r.n, ErrBodyTooLarge()};
    if (probe.err) {
      at_limit_clean_ = true;
      after_limit_ = probe.err;
    }
  }
  return r;
}

Error ReadAll(Reader& r, std::string& out) {
  char buf[16384];
  for (;;) {
    ReadResult res = r.Read(buf);
    // Appended before the error is looked at, since a read may bring both. Earlier content of out
    // stays.
    out.append(buf, res.n);
    if (res.err) return res.err.Is(ErrEOF()) ? Error() : res.err;
  }
}

bool BoundedBuffer::Append(std::string_view chunk) {
  const int64_t left = max_bytes_ - static_cast<int64_t>(data_.size());
  const size_t room = left > 0 ? static_cast<size_t>(left) : 0;
  // With a limit of 6 and 4 bytes held, a chunk of 4 adds its first 2 and returns false.
  if (chunk.size() > room) {
    data_.append(chunk.substr(0, room));
    too_large_ = true;
    return false;
  }
  data_.append(chunk);
  return true;
}

}  // namespace ostrel::netx
