// Waves, "Smear": concentric rings of amplitude 10 and wavelength 20 around
// the centre, one sine per distance from it.
#include "bench/plugin_bench.h"
#include "filters/displacement/waves.h"
#include "platform/mui.h"

namespace {
const bool registered = bench::register_plugin(
    "BM_waves", {.library = "waves.plugin", .settings = {{waves::kAmplitude, 10}, {waves::kWavelength, 20}}});
}
