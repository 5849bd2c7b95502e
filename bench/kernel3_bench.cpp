// kernel3: a 3 x 3 box blur (every cell 1, factor 9). The cost does not
// depend on the values: 9 fused multiply-adds per channel and pixel.
#include <vector>

#include "bench/plugin_bench.h"
#include "filters/convolution/kernel_options.h"
#include "platform/mui.h"

namespace {

std::vector<bench::GadgetSetting> box3() {
  std::vector<bench::GadgetSetting> settings;
  for (int i = 0; i < 3 * 3; ++i) settings.push_back({convolution::cell_option(i), reinterpret_cast<IPTR>("1")});
  settings.push_back({convolution::factor_option(3), reinterpret_cast<IPTR>("9")});
  return settings;
}

const bool registered =
    bench::register_plugin("BM_kernel3", {.library = "kernel3.plugin", .settings = box3(), .fresh_input = true});

}  // namespace
