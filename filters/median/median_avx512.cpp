// The engines for processors with AVX-512BW; compiled with -mavx512bw and
// reached only after the processor was checked (median_plain.cpp).
#define MEDIAN_ISA avx512
#define MEDIAN_VECTOR_BYTES 64
#include "filters/median/median_engines.h"

namespace median {
const Engines builds::kAvx512 = {avx512::network_engine, avx512::histogram_engine, "avx512"};
}
