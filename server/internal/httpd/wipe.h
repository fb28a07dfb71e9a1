// Memory that request bytes pass through is overwritten before it is freed:
// a body may carry a password, which must not linger in the heap for a core
// dump or a later bug to find.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ostrel::httpd {

// Overwrites n bytes at p in a way the compiler keeps.
void Cleanse(void* p, size_t n);

// Overwrites each block before freeing it, so that a buffer that grows, and
// so moves, leaves no copy of its bytes behind either.
template <typename T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text whose every heap block is overwritten when freed. A short text lives
// inside the object itself, where only Wipe reaches it.
using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Overwrites all that s holds, its unused room and the room inside the
// object for a short text included, and leaves it empty.
template <typename String>
void Wipe(String& s) {
  s.resize(s.capacity());
  Cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace ostrel::httpd
