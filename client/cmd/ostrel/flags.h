// The client's command-line flags: "-name value", "-name=value", "--name"
// alike; a boolean flag takes a value only after "=". Parsing stops at the
// first argument that is not a flag (or after "--"); the last occurrence of
// a flag wins. Not thread-safe; used once, in main.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/pkg/runtime/error.h"

namespace ostrel::client {

// "1m30s", "250ms", "-2h", "0": decimal numbers (with optional fractions),
// each followed by a unit ns, us, µs, μs, ms, s, m or h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The targets must outlive Parse; they hold the defaults on entry.
  void Bool(std::string name, bool* target, std::string usage);
  void String(std::string name, std::string* target, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, error() holds the message ("flag provided but not defined: -x").
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // Arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" and every flag, sorted, with its usage and default.
  std::string Usage() const;

 private:
  enum class Kind { kBool, kString, kDuration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;  // as shown; empty for a zero value
  };
  Flag* Find(std::string_view name);
  bool Set(Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace ostrel::client
