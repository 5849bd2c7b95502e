// Permute: red and blue exchanged, green kept, from a copy of the whole image.
#include "bench/plugin_bench.h"
#include "platform/mui.h"

namespace {
const bool registered = bench::register_plugin(
    "BM_permute",
    {.library = "permute.plugin",
     .settings = {{0, MUIA_Cycle_Active, 2}, {2, MUIA_Cycle_Active, 0}},
     .fresh_input = true});
}
