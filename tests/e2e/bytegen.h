// A deterministic byte stream for byte-exact checks across a tunnel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vctest {

// xorshift64*, reproducible from its seed: both ends of a stream make the same bytes.
class Gen {
 public:
  explicit Gen(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(uint8_t* p, size_t n) {
    while (n > 0) {
      if (have_ == 0) {
        x_ ^= x_ >> 12;
        x_ ^= x_ << 25;
        x_ ^= x_ >> 27;
        word_ = x_ * 0x2545F4914F6CDD1Dull;
        have_ = 8;
      }
      *p++ = uint8_t(word_ >> (8 * (8 - have_)));
      have_--;
      n--;
    }
  }

 private:
  uint64_t x_;
  uint64_t word_ = 0;
  int have_ = 0;
};

}  // namespace vctest
