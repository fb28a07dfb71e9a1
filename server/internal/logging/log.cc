/*
 * Keeps the process-wide default logger and filters records by level before they reach a handler.
 * Debug, Info, Warn and Error load the current default on each call, so a logger installed with
 * SetDefault takes effect from the next call on.
 */
#include "server/internal/logging/log.h"

#include <unistd.h>

#include <atomic>

#include "server/internal/logging/json_handler.h"
#include "server/internal/logging/redacting_handler.h"

namespace ostrel::logging {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.kind_ = Kind::kGroup;
  v.group_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Attr Group(std::string_view key, std::vector<Attr> attrs) {
  return Attr(std::string(key), Value::Group(std::move(attrs)));
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Checked before the list is copied into a vector, so a disabled level costs no allocation here.
  if (!handler_->Enabled(level)) return;
  Log(level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Checked here as well because callers can use this overload directly.
  if (!handler_->Enabled(level)) return;
  try {
    Record r{Time::Now(), level, std::string(msg), std::move(attrs)};
    (void)handler_->Handle(r);
  } catch (...) {
    // Logging must never take a caller down (allocation failure, a sink that throws).
  }
}

namespace {

// Before start-up installs its own, records still go out as redacted JSON.
std::shared_ptr<const Logger> InitialLogger() {
  return std::make_shared<const Logger>(std::make_shared<const RedactingHandler>(
      std::make_shared<const JsonHandler>(FdSink(STDOUT_FILENO), Level::kInfo)));
}

// The slot is built on first use, so logging works even from another file's static initialiser.
std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const Logger>> slot{InitialLogger()};
  return slot;
}

}  // namespace

void SetDefault(std::shared_ptr<const Logger> logger) {
  // A null logger is ignored, which keeps the slot non-null for the functions below that
  // dereference it unchecked.
  if (logger) DefaultSlot().store(std::move(logger));
}

// The returned pointer shares ownership, so a logger replaced during a call lives until that call
// is done.
std::shared_ptr<const Logger> Default() { return DefaultSlot().load(); }

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->Log(Level::kDebug, msg, attrs); }
void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->Log(Level::kInfo, msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->Log(Level::kWarn, msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->Log(Level::kError, msg, attrs); }

}  // namespace ostrel::logging
