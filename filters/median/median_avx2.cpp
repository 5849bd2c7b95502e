// The engines for processors with AVX2; compiled with -mavx2 and reached only
// after the processor was checked (median_plain.cpp).
#define MEDIAN_ISA avx2
#define MEDIAN_VECTOR_BYTES 32
#include "filters/median/median_engines.h"

namespace median {
const Engines builds::kAvx2 = {avx2::network_engine, avx2::histogram_engine, "avx2"};
}
