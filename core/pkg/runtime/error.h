// Error values that cross component boundaries.
//
// An Error is either empty (success) or an immutable node holding its full
// text and up to a few wrapped causes. Identity is the node itself: a sentinel
// made once with Error::New can be found again through any chain of wrapping
// with Is(). Copies share the node, so errors are cheap to pass and safe to
// read from any thread.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity (use for sentinels and leaf errors).
  static Error New(std::string text);

  // "prefix: cause", keeping cause testable with Is. Mirrors "prefix: %w".
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error whose text is given in full and which wraps the given causes,
  // for formats that place the cause elsewhere ("%w: %s", "%w: %w").
  static Error WithCauses(std::string text, std::initializer_list<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Text() const;

  // Whether this error is target or wraps it anywhere in its cause tree.
  bool Is(const Error& target) const;

  // The wrapped causes (empty for a leaf).
  std::vector<Error> Causes() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Prints "result read without a value: <err's text>" and aborts.
[[noreturn]] void ResultWithoutValue(const Error& err);

// Result<T>: a value or an error, never both. Reading the value of one that
// holds an error is a programming error: it stops the process, naming the
// error, rather than reading what is not there.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT
    if (!err_) err_ = Error::New("result: empty error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const Error& error() const { return err_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

 private:
  T& Checked() {
    if (!value_) ResultWithoutValue(err_);
    return *value_;
  }
  const T& Checked() const {
    if (!value_) ResultWithoutValue(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace ostrel
