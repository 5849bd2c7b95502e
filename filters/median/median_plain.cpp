// The engines of the plain build (SSE2 on x86-64), and the choice of the
// build that the granted processor level runs best.
#include "frame/cpu.h"
#include "median_engines.h"

namespace median {

const Engines builds::kPlain = {network_engine, histogram_engine, "plain"};

const Engines& plain_engines() { return builds::kPlain; }

const Engines* avx2_engines() {
#if defined(PLUGHOST_ISA_BUILDS)
  if (frame::can_use_avx2()) return &builds::kAvx2;
#endif
  return nullptr;
}

const Engines* avx512_engines() {
#if defined(PLUGHOST_ISA_BUILDS)
  if (frame::can_use_avx512()) return &builds::kAvx512;
#endif
  return nullptr;
}

const Engines& best_engines() {
  if (const Engines* avx512 = avx512_engines()) return *avx512;
  if (const Engines* avx2 = avx2_engines()) return *avx2;
  return builds::kPlain;
}

}  // namespace median
