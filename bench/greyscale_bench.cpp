// Greyscale, "Equal": the weighted sum with its fused steps, from a copy of
// the whole image.
#include "bench/plugin_bench.h"
#include "filters/tone/grey.h"
#include "platform/mui.h"

namespace {
const bool registered = bench::register_plugin(
    "BM_greyscale", {.library = "greyscale.plugin", .settings = {{grey::kMode, 1}}, .fresh_input = true});
}
