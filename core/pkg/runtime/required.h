// Parts a component cannot work without, handed over by start-up wiring.
//
// A missing part is a programming error, not a state to run in: Required
// stops the process at once, naming the part, rather than letting the
// component carry on with some stand-in of different settings.
#pragma once

#include <string_view>
#include <utility>

namespace ostrel {

// Prints "<what> is required but missing" and aborts.
[[noreturn]] void MissingPart(std::string_view what);

// part itself; stops the process when it is null.
template <typename Pointer>
Pointer Required(Pointer part, std::string_view what) {
  if (part == nullptr) MissingPart(what);
  return part;
}

}  // namespace ostrel
