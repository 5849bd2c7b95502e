// Negative: no options, runs in place on its own output.
#include "bench/plugin_bench.h"

namespace {
const bool registered = bench::register_plugin("BM_negative", {.library = "negative.plugin"});
}
