// The engines for processors with AVX-512BW, reached only behind
// can_use_avx512 (median_plain.cpp).
#include "median_engines.h"

namespace median {
const Engines builds::kAvx512 = {network_engine, histogram_engine, "avx512"};
}
