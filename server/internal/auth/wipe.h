// Passwords read from a request are overwritten once used, so that the
// memory they leave behind (freed, or a stack frame of a request long done)
// does not keep them.
#pragma once

#include <string>

namespace ostrel::auth {

// Overwrites s's bytes, then empties it.
void Wipe(std::string& s);

// Wipes a string when the scope that used it ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace ostrel::auth
