// Ripple, "Horizontal" sine: every column shifted up or down by its own
// amount (period 100, amplitude 20), wrapped at the edges, from a copy of the
// rectangle.
#include "bench/plugin_bench.h"
#include "platform/mui.h"

namespace {
const bool registered = bench::register_plugin(
    "BM_ripple", {.library = "ripple.plugin",
                  .settings = {{0, MUIA_Numeric_Value, 100}, {1, MUIA_Numeric_Value, 20}, {3, MUIA_Radio_Active, 1}}});
}
