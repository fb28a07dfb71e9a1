/*
 * Ends the process after naming the absent part.
 */
#include "core/pkg/runtime/required.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

void MissingPart(std::string_view what) {
  // The precision bounds the print, because a string_view need not end in NUL.
  std::fprintf(stderr, "%.*s is required but missing\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace ostrel
