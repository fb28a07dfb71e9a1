#include "server/cmd/ostrel-server/allocator.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace ostrel::servercmd {

namespace {

// Few enough that the 25 check workers, the HTTP threads and the hub share
// their free memory (with one arena per thread, 96 hostile monitors left
// 126 MB resident for 5 MB in use; with four, 39 MB); enough that they
// seldom wait for each other, since their time goes to the network, not to
// malloc.
[[maybe_unused]] constexpr int kArenas = 4;

}  // namespace

void TuneAllocator() {
#if defined(M_ARENA_MAX)
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace ostrel::servercmd
