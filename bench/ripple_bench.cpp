// Ripple, "Horizontal" sine: every column shifted up or down by its own
// amount (period 100, amplitude 20), wrapped at the edges, from a copy of the
// rectangle.
#include "bench/plugin_bench.h"
#include "filters/displacement/ripple.h"
#include "platform/mui.h"

namespace {
const bool registered = bench::register_plugin(
    "BM_ripple",
    {.library = "ripple.plugin", .settings = {{ripple::kPeriod, 100}, {ripple::kAmplitude, 20}, {ripple::kWave, 1}}});
}
