// The spread's row: the reference loop of its definition, and the fast one that
// must give the same bytes and leave the generator in the same state.
//
// Every pixel draws three numbers, in this order and whether or not it is
// written: dx = n mod 2hx - hx, dy = n mod 2hy - hy and an angle
// theta = (n mod 62831 - 31415) x 0.0001. Its source is
// (c + floor(sin(theta) x dx), r + floor(cos(theta) x dy)); a source outside
// the rectangle leaves the pixel as it is.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "floor_index.h"
#include "noise/random_generator.h"
#include "frame/options.h"
#include "frame/records.h"

// The panel's options: two sliders created without a value of their own, so
// each starts at its minimum; no read leaves the range.
namespace spread {
using frame::OptionKind;
inline constexpr frame::Option kAmountX{
    .slot = 0, .kind = OptionKind::Slider, .label = "X", .range = {1, 256}, .initial = 1, .horizontal = true};
inline constexpr frame::Option kAmountY{
    .slot = 1, .kind = OptionKind::Slider, .label = "Y", .range = {1, 256}, .initial = 1, .horizontal = true};
inline constexpr int32_t kBothSizesSlot = 2;  // the "Both Sizes" check mark
inline constexpr int32_t kSlotCount = 3;
}  // namespace spread

// The copy of the rectangle (w x h pixels, rows without gaps) and the
// half-amounts of the call.
struct SpreadSource {
  const uint8_t* pixels;
  int32_t w;
  int32_t h;
  int32_t hx;
  int32_t hy;
};

// (amount + 1) / 2 rounded down, an arithmetic shift by one.
inline int32_t spread_half(int32_t amount) { return (amount + 1) >> 1; }

inline constexpr uint32_t kSpreadAngles = 62831;  // the angles the third draw can give
inline constexpr int32_t kSpreadAngleOffset = 31415;

inline double spread_theta(uint32_t draw) {
  return static_cast<double>(static_cast<int32_t>(draw % kSpreadAngles) - kSpreadAngleOffset) * 0.0001;
}

// The reference loop.
inline void spread_row_reference(const SpreadSource& src, int32_t r, RandomGenerator& random, uint8_t* row) {
  const auto mx = static_cast<uint32_t>(2 * src.hx);
  const auto my = static_cast<uint32_t>(2 * src.hy);
  for (int32_t c = 0; c < src.w; ++c) {
    const int32_t dx = static_cast<int32_t>(random.next() % mx) - src.hx;
    const int32_t dy = static_cast<int32_t>(random.next() % my) - src.hy;
    const double theta = spread_theta(random.next());
    const auto sx =
        static_cast<int32_t>(static_cast<double>(c) + std::floor(std::sin(theta) * static_cast<double>(dx)));
    const auto sy =
        static_cast<int32_t>(static_cast<double>(r) + std::floor(std::cos(theta) * static_cast<double>(dy)));
    if (0 <= sx && sx < src.w && 0 <= sy && sy < src.h) {
      std::memcpy(row + static_cast<size_t>(c) * kPixelBytes,
                  src.pixels + (static_cast<size_t>(sy) * src.w + sx) * kPixelBytes, kPixelBytes);
    }
  }
}

// n mod d for a 32-bit n and a divisor fixed for the call, by two
// multiplications instead of a division (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019; exact for every 32-bit n and d).
class FastRemainder {
 public:
  explicit FastRemainder(uint32_t divisor) : m_(~uint64_t{0} / divisor + 1), d_(divisor) {}
  uint32_t operator()(uint32_t n) const {
    const uint64_t low = m_ * n;
    __extension__ using Wide = unsigned __int128;
    return static_cast<uint32_t>((static_cast<Wide>(low) * d_) >> 64);
  }

 private:
  uint64_t m_;
  uint32_t d_;
};

// sin(theta) and cos(theta) of every angle the third draw can give, filled
// with the same library calls as the reference loop makes, so the products and
// their floors are the same.
class SpreadAngleTable {
 public:
  struct Entry {
    double sin;
    double cos;
  };
  SpreadAngleTable() {
    for (uint32_t i = 0; i < kSpreadAngles; ++i) {
      const double theta = spread_theta(i);
      entries_[i] = {std::sin(theta), std::cos(theta)};
    }
  }
  const Entry& operator[](uint32_t remainder) const { return entries_[remainder]; }

 private:
  Entry entries_[kSpreadAngles];
};

// One table per library, filled at the first call that needs it. It lives in
// the library's own static data (62 831 entries of 16 bytes, about 1 MB), not
// in memory from the platform's accounted AllocVec, so no leak report or
// allocation fault sees it. That is acceptable: it cannot fail or grow, it is
// the same for every image and every call, it is filled once from constants
// and never written again, and it goes when the library is unloaded, as its
// code does. What a call needs for its image (the working copy) still comes
// from AllocVec.
inline const SpreadAngleTable& spread_angle_table() {
  static const SpreadAngleTable table;
  return table;
}

// The fast loop: the three draws of a pixel come from one state by jumps of
// one, two and three steps, so they need not wait for each other; the
// remainders need no division and the angle is looked up.
inline void spread_row(const SpreadSource& src, int32_t r, const SpreadAngleTable& angles, RandomGenerator& random,
                       uint8_t* row) {
  constexpr RandomGenerator::Jump kOne = RandomGenerator::jump(1);
  constexpr RandomGenerator::Jump kTwo = RandomGenerator::jump(2);
  constexpr RandomGenerator::Jump kThree = RandomGenerator::jump(3);
  // Locals, so that the writes to the row cannot be taken to change them.
  const uint8_t* pixels = src.pixels;
  const int32_t w = src.w;
  const int32_t h = src.h;
  const int32_t hx = src.hx;
  const int32_t hy = src.hy;
  const FastRemainder mod_x(static_cast<uint32_t>(2 * hx));
  const FastRemainder mod_y(static_cast<uint32_t>(2 * hy));
  uint32_t state = random.state();
  for (int32_t c = 0; c < w; ++c) {
    const uint32_t first = RandomGenerator::reduce(kOne(state));
    const uint32_t second = RandomGenerator::reduce(kTwo(state));
    state = kThree(state);
    const int32_t dx = static_cast<int32_t>(mod_x(first)) - hx;
    const int32_t dy = static_cast<int32_t>(mod_y(second)) - hy;
    const SpreadAngleTable::Entry& angle = angles[RandomGenerator::reduce(state) % kSpreadAngles];
    const int32_t sx = c + displacement::floor_index(angle.sin * static_cast<double>(dx));
    const int32_t sy = r + displacement::floor_index(angle.cos * static_cast<double>(dy));
    if (static_cast<uint32_t>(sx) < static_cast<uint32_t>(w) && static_cast<uint32_t>(sy) < static_cast<uint32_t>(h)) {
      std::memcpy(row + static_cast<size_t>(c) * kPixelBytes, pixels + (static_cast<size_t>(sy) * w + sx) * kPixelBytes,
                  kPixelBytes);
    }
  }
  random.seed(state);
}
