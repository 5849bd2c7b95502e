// Randomize, one pass: the padded copy, then one draw and one neighbour per
// pixel.
#include "bench/plugin_bench.h"

namespace {
const bool registered = bench::register_plugin("BM_randomize", {.library = "randomize.plugin"});
}
