// Permute: red and blue exchanged, green kept, from a copy of the whole image.
#include "bench/plugin_bench.h"
#include "filters/channel/permute.h"
#include "platform/mui.h"

namespace {
const bool registered =
    bench::register_plugin("BM_permute", {.library = "permute.plugin",
                                          .settings = {{permute::kTargets[0], 2}, {permute::kTargets[2], 0}},
                                          .fresh_input = true});
}
