// The engines for any processor (SSE2 on x86-64), and the choice of the build
// that this processor runs best.
#define MEDIAN_ISA plain
#define MEDIAN_VECTOR_BYTES 16
#include "filters/median/median_engines.h"

namespace median {

const Engines builds::kPlain = {plain::network_engine, plain::histogram_engine, "plain"};

namespace {

#if defined(MEDIAN_X86_BUILDS)
// Written for AVX2: 32-byte vectors of bytes and of 16-bit counts.
bool can_use_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// Written for AVX-512BW: 64-byte vectors of bytes.
bool can_use_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif

}  // namespace

const Engines& plain_engines() { return builds::kPlain; }

const Engines* avx2_engines() {
#if defined(MEDIAN_X86_BUILDS)
  if (can_use_avx2()) return &builds::kAvx2;
#endif
  return nullptr;
}

const Engines* avx512_engines() {
#if defined(MEDIAN_X86_BUILDS)
  if (can_use_avx512()) return &builds::kAvx512;
#endif
  return nullptr;
}

const Engines& best_engines() {
  static const Engines* const chosen = [] {
    const Engines* engines = &builds::kPlain;
    if (const Engines* avx2 = avx2_engines()) engines = avx2;
    if (const Engines* avx512 = avx512_engines()) engines = avx512;
    return engines;
  }();
  return *chosen;
}

}  // namespace median
