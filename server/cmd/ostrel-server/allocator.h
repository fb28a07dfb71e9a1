// How the server's memory allocator is set up, where the C library lets us.
#pragma once

namespace ostrel::servercmd {

// Bounds the allocator's arenas (glibc makes one per thread up to eight per
// core), so that memory a check's worker freed is found again by the next
// thread instead of sitting in an arena of its own. Call from main() before
// any thread starts; where the C library has no such setting it does
// nothing.
void TuneAllocator();

}  // namespace ostrel::servercmd
