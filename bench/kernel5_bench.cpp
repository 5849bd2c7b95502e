// kernel5: a 5 x 5 box blur (every cell 1, factor 25). The cost does not
// depend on the values: 25 fused multiply-adds per channel and pixel.
#include <vector>

#include "bench/plugin_bench.h"
#include "filters/convolution/kernel_options.h"
#include "platform/mui.h"

namespace {

std::vector<bench::GadgetSetting> box5() {
  std::vector<bench::GadgetSetting> settings;
  for (int i = 0; i < 5 * 5; ++i) settings.push_back({convolution::cell_option(i), reinterpret_cast<IPTR>("1")});
  settings.push_back({convolution::factor_option(5), reinterpret_cast<IPTR>("25")});
  return settings;
}

const bool registered =
    bench::register_plugin("BM_kernel5", {.library = "kernel5.plugin", .settings = box5(), .fresh_input = true});

}  // namespace
