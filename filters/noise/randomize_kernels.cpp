// The choice of the randomize's row for this processor.
#include "filters/noise/randomize.h"

namespace {

void plain_row(const uint8_t* padded, int32_t w, int32_t py, RandomGenerator& random, uint8_t* row) {
  randomize_row(padded, w, py, random, row);
}

}  // namespace

#if defined(__x86_64__)
bool randomize_can_use_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

RandomizeRow randomize_row_kernel() {
  static const RandomizeRow chosen = [] {
    RandomizeRow row = plain_row;
#if defined(__x86_64__)
    if (randomize_can_use_avx2()) row = randomize_row_avx2;
#endif
    return row;
  }();
  return chosen;
}
