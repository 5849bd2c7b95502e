// Median over L x L windows: L = 3 and 5 run the sorting network, 15 and 51
// the sliding histogram, whose cost per pixel does not grow with L.
#include "bench/plugin_bench.h"
#include "filters/median/median.h"
#include "platform/mui.h"

namespace {

bool register_size(int size) {
  return bench::register_plugin(
      "BM_median_" + std::to_string(size),
      {.library = "median.plugin", .settings = {{median::kSize, static_cast<IPTR>(size)}}, .fresh_input = true});
}

const bool registered = register_size(3) && register_size(5) && register_size(15) && register_size(51);

}  // namespace
