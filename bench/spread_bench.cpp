// Spread, both amounts 10 ("Both Sizes" moves Y with X): three draws, a
// looked-up angle and a scattered read per pixel.
#include "bench/plugin_bench.h"
#include "filters/displacement/spread.h"
#include "platform/mui.h"

namespace {
const bool registered =
    bench::register_plugin("BM_spread", {.library = "spread.plugin", .settings = {{spread::kAmountX, 10}}});
}
