// The handler that writes one JSON object per line:
//   {"time":"<RFC 3339, local zone, milliseconds>","level":"INFO","msg":"...",<attrs in order>}
// Groups become nested objects (empty ones are left out), errors their text,
// durations integer nanoseconds, times RFC 3339 with fraction. Strings are
// escaped so that a line stays one line and valid JSON whatever they hold
// (control characters escaped, invalid UTF-8 replaced by U+FFFD).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/logging/log.h"

namespace ostrel::logging {

// Receives each finished line, line feed included; called concurrently.
using Sink = std::function<void(std::string_view line)>;

// A sink that writes each line to fd with whole writes under one lock, so
// lines from different threads never interleave.
Sink FdSink(int fd);

class JsonHandler final : public Handler {
 public:
  JsonHandler(Sink sink, Level min_level) : sink_(std::move(sink)), min_level_(min_level) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  ostrel::Error Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

  // The line for record, without writing it.
  std::string Format(const Record& record) const;

 private:
  // scopes_[0] holds the attrs bound at top level; each WithGroup opens the
  // next scope, and a record's own attrs go into the last one.
  struct Scope {
    std::string name;
    std::vector<Attr> attrs;
  };
  Sink sink_;
  Level min_level_;
  std::vector<Scope> scopes_{Scope{}};
};

// Appends s as a JSON string literal.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace ostrel::logging
