// What the bounded fuzz tests and the libFuzzer targets of every parser
// share: a mutator of valid inputs, and the way a target reports a broken
// property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// Mutates seeds the way a fuzzer would: bit flips, bytes replaced, inserted
// and deleted, pieces repeated, cut short or spliced from another seed, and
// tokens the format gives weight to. The same seed gives the same inputs.
class Mutator {
 public:
  Mutator(std::vector<std::string> seeds, std::vector<std::string> tokens, uint32_t seed);
  std::string Next();

 private:
  size_t Below(size_t n);
  const std::string& Pick(const std::vector<std::string>& v);
  void Mutate(std::string& s);

  std::vector<std::string> seeds_;
  std::vector<std::string> tokens_;
  std::mt19937 rng_;
};

// A libFuzzer input through check, which returns "" when the properties
// hold: what went wrong goes to standard error and ends the process, which
// the fuzzer reports as a crash with the input.
int FuzzOne(std::string (*check)(std::string_view), const uint8_t* data, size_t size);

}  // namespace ostrel::testing
