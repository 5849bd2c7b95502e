// The engines for processors with AVX2, reached only behind can_use_avx2
// (median_plain.cpp).
#include "median_engines.h"

namespace median {
const Engines builds::kAvx2 = {network_engine, histogram_engine, "avx2"};
}
