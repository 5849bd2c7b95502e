// sobel: each of the three modes; "Both" is the radio's initial choice.
#include "bench/plugin_bench.h"
#include "filters/edge/sobel_options.h"
#include "platform/mui.h"

namespace {

bench::PluginRow mode(IPTR active) {
  return {.library = "sobel.plugin", .settings = {{sobel::kMode, active}}, .fresh_input = true};
}

const bool registered = bench::register_plugin("BM_sobel_horizontal", mode(0)) &&
                        bench::register_plugin("BM_sobel_vertical", mode(1)) &&
                        bench::register_plugin("BM_sobel", mode(2));

}  // namespace
