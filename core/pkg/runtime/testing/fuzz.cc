/*
 * Produces damaged variants of valid inputs and turns a failed property check into a crash. Next
 * copies a random seed and applies one to four random edits to the copy, so the seeds stay intact;
 * each draw advances the one generator.
 */
#include "core/pkg/runtime/testing/fuzz.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel::testing {

Mutator::Mutator(std::vector<std::string> seeds, std::vector<std::string> tokens, uint32_t seed)
    : seeds_(std::move(seeds)), tokens_(std::move(tokens)), rng_(seed) {}

std::string Mutator::Next() {
  std::string s = Pick(seeds_);
  const int rounds = 1 + static_cast<int>(Below(4));
  for (int r = 0; r < rounds; ++r) Mutate(s);
  return s;
}

// The guard matters because n - 1 would wrap around at zero.
size_t Mutator::Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

// v must not be empty: Below(0) yields 0, which would index past the end.
const std::string& Mutator::Pick(const std::vector<std::string>& v) { return v[Below(v.size())]; }

void Mutator::Mutate(std::string& s) {
  // May equal s.size(), so inserts can append and an erase there removes nothing.
  const size_t at = Below(s.size() + 1);
  switch (Below(8)) {
    case 0:
      if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
      break;
    case 1:
      if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
      break;
    case 2: s.insert(at, 1 + Below(3), static_cast<char>(Below(256))); break;
    case 3: s.erase(at, 1 + Below(8)); break;
    case 4: s.insert(at, s.substr(Below(s.size() + 1), 1 + Below(16))); break;
    case 5: s.resize(Below(s.size() + 1)); break;
    case 6: {
      const std::string& other = Pick(seeds_);
      // Joins a prefix of s to a suffix of a seed, either of which may be empty.
      s = s.substr(0, at) + other.substr(Below(other.size() + 1));
      break;
    }
    case 7: s.insert(at, Pick(tokens_)); break;
  }
}

int FuzzOne(std::string (*check)(std::string_view), const uint8_t* data, size_t size) {
  const std::string problem = check({reinterpret_cast<const char*>(data), size});
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace ostrel::testing
