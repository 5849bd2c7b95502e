// floor() as a 32-bit index without a call into the C library: the fast paths
// of ripple and spread floor a value for every pixel.
#pragma once

#include <cstdint>

namespace displacement {

// For v inside the 32-bit range: truncation toward zero, one less when that
// went up (v negative and not whole). The same integer as
// static_cast<int32_t>(std::floor(v)).
inline int32_t floor_index(double v) {
  const auto i = static_cast<int32_t>(v);
  return i - (static_cast<double>(i) > v ? 1 : 0);
}

}  // namespace displacement
