// Deterministic mutations of JSON texts: the same seed gives the same inputs
// on every run and machine, so a failure found once is found again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tx::fuzz {

// splitmix64: small, fast, and fully specified (unlike the standard
// distributions, whose output differs between libraries).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, bound) for bound > 0.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

// One to `most` mutations of `text`: bit flips, bytes inserted or deleted,
// splices from `corpus`, truncation, deep nesting, huge numbers, NUL and
// invalid UTF-8, repeated keys, long lists of bytes.
std::string mutate(std::string text, std::span<const std::string> corpus, Random& random,
                   std::size_t most = 4);

}  // namespace tx::fuzz
