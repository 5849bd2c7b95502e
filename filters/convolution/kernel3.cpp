// kernel3: a user's 3 x 3 kernel with factor and bias, applied to the whole
// image with wrap-around neighbours (see kernel_filter.h). Its reports say
// "Counting...", it leaves the gauge as the last report left it, and it tells
// the debug output when its panel's notifications are set up.
#include "kernel_filter.h"

namespace {

constexpr convolution::KernelPlugin kKernel3 = {
    .size = 3,
    .title = "Kernel3",
    .start_text = "Kernel3 Progress",
    .report_text = "Counting...",
    .finish = false,
    .debug_line = "Kernel3: notification done\n",
};

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  return convolution::create_gui(kKernel3, gauge, target, base);
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  return convolution::process(kKernel3, image, rect, base);
}

}  // namespace

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
