// Passwords read from a request are overwritten once used, so that the
// memory they leave behind (freed, or a stack frame of a request long done)
// does not keep them.
#pragma once

#include <string>

#include "core/pkg/runtime/json.h"

namespace ostrel::auth {

// Overwrites s's whole buffer, then empties it (httpd::Wipe).
void Wipe(std::string& s);
// Wipes every text of v (object keys stay): a parsed body keeps its shape.
void Wipe(json::Value& v);

// Wipes a string or a parsed value when the scope that used it ends, on
// every way out.
template <typename T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& v) : v_(v) {}
  ~WipeOnExit() { Wipe(v_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  T& v_;
};

}  // namespace ostrel::auth
