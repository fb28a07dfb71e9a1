// Structured logging for the server: records with typed attributes, handlers
// that turn them into output, and one process-wide default logger.
//
// Components log through the default logger and never build a handler of their
// own:
//   logging::Info("scheduler started", {{"workers", 25}});
//   logging::Warn("could not start monitor scheduler", {{"error", err}});
// Start-up installs the default (a JSON handler behind the redacting handler);
// until then the default writes JSON lines to standard output at INFO, already
// redacted. Everything here is thread-safe; logging never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/time.h"

namespace ostrel::logging {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

struct Attr;

// One attribute value. Integers of every width are kept as 64-bit values;
// durations are written as integer nanoseconds, errors as their text.
class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kDouble, kBool, kDuration, kTime, kError, kGroup };

  Value() : Value(std::string()) {}
  Value(std::string s) : kind_(Kind::kString), str_(std::move(s)) {}  // NOLINT: implicit by design
  Value(std::string_view s) : Value(std::string(s)) {}                // NOLINT
  Value(const char* s) : Value(std::string(s)) {}                     // NOLINT
  Value(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}              // NOLINT
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt64;
      int_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::kUint64;
      uint_ = static_cast<uint64_t>(v);
    }
  }
  Value(double d) : kind_(Kind::kDouble), double_(d) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : kind_(Kind::kDuration), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  Value(const Time& t) : kind_(Kind::kTime), time_(t) {}                        // NOLINT
  Value(const Error& e) : kind_(Kind::kError), str_(e ? e.Text() : "<nil>") {}  // NOLINT
  static Value Group(std::vector<Attr> attrs);

  Kind kind() const { return kind_; }
  const std::string& String() const { return str_; }  // string and error kinds
  int64_t Int64() const { return int_; }              // int64, bool (0/1), duration (ns)
  uint64_t Uint64() const { return uint_; }
  double Double() const { return double_; }
  bool Bool() const { return int_ != 0; }
  const Time& TimeValue() const { return time_; }
  const std::vector<Attr>& GroupAttrs() const { return *group_; }

 private:
  Kind kind_ = Kind::kString;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double double_ = 0;
  Time time_;
  std::shared_ptr<const std::vector<Attr>> group_;
};

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
};

// A group attribute, written as a nested object under key.
Attr Group(std::string_view key, std::vector<Attr> attrs);

struct Record {
  Time time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Turns records into output. Implementations must be safe for concurrent use.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes one record; the error is the output's, and callers may ignore it.
  virtual ostrel::Error Handle(const Record& record) const = 0;
  // A handler that adds attrs to every record it handles.
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  // A handler that nests every later attribute inside a group called name.
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  Logger With(std::vector<Attr> attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
};

// The process-wide logger. SetDefault may be called at any time; records in
// flight finish on the logger they started with.
void SetDefault(std::shared_ptr<const Logger> logger);
std::shared_ptr<const Logger> Default();

void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

}  // namespace ostrel::logging
