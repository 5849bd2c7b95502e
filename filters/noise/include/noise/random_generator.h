// RandomGenerator, the generator that randomize and spread draw from.
//
// A 32-bit linear congruential step, state = state x 1103515245 + 12345 with
// unsigned wrap-around; each draw is the new state reduced modulo 2^31 - 1, the
// state itself keeps all 32 bits. Every plug-in that uses it holds one of its
// own (1 at load) and seeds it from the clock at the start of every call:
// minutes since midnight x ticks of the minute + a constant of the plug-in.
#pragma once

#include <cstdint>

#include "platform/dos.h"

class RandomGenerator {
 public:
  static constexpr uint32_t kMultiplier = 1103515245u;
  static constexpr uint32_t kIncrement = 12345u;
  static constexpr uint32_t kModulus = 0x7FFFFFFFu;

  // RandomSeed.
  void seed(uint32_t value) { state_ = value; }
  // RandomNext.
  uint32_t next() {
    state_ = state_ * kMultiplier + kIncrement;
    return reduce(state_);
  }
  uint32_t state() const { return state_; }

  // state mod 2^31 - 1 without a division or an unpredictable branch: 2^31 is
  // 1 modulo 2^31 - 1, so the top bit adds to the other 31, and only the two
  // sums that reach the modulus need one subtraction.
  static constexpr uint32_t reduce(uint32_t state) {
    const uint32_t folded = (state & kModulus) + (state >> 31);
    return folded >= kModulus ? folded - kModulus : folded;
  }

  // k steps at once: state(n + k) = mul x state(n) + add, modulo 2^32. Lets a
  // fast path compute several draws from one state without waiting for each.
  struct Jump {
    uint32_t mul;
    uint32_t add;
    constexpr uint32_t operator()(uint32_t state) const { return state * mul + add; }
  };
  static constexpr Jump jump(int steps) {
    Jump j{1u, 0u};
    for (int i = 0; i < steps; ++i) j = {j.mul * kMultiplier, j.add * kMultiplier + kIncrement};
    return j;
  }

 private:
  uint32_t state_ = 1;
};

// The seed of a call: ds_Minute x ds_Tick + constant, modulo 2^32.
inline uint32_t clock_seed(const struct DateStamp& stamp, uint32_t constant) {
  return static_cast<uint32_t>(stamp.ds_Minute) * static_cast<uint32_t>(stamp.ds_Tick) + constant;
}

// Reads the date stamp through dos.library and seeds the generator with it.
inline void seed_from_clock(RandomGenerator& generator, DosLibrary* dos, uint32_t constant) {
  struct DateStamp stamp {};
  if (dos != nullptr) DateStamp(&stamp, dos);
  generator.seed(clock_seed(stamp, constant));
}
