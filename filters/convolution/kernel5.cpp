// kernel5: a user's 5 x 5 kernel with factor and bias, applied to the whole
// image with wrap-around neighbours (see kernel_filter.h). The gauge ends at
// 0 and "Ready".
#include "kernel_filter.h"

namespace {

constexpr convolution::KernelPlugin kKernel5 = {
    .size = 5,
    .title = "Kernel5",
    .start_text = "Kernel5 Progress",
    .report_text = "Kernel5 Progress",
    .finish = true,
    .debug_line = nullptr,
};

Object* PluginCreateGui(Object* gauge, Object* target, PluginBase* base) {
  return convolution::create_gui(kKernel5, gauge, target, base);
}

ULONG PluginProcess(HostImage* image, PixelRect* rect, PluginBase* base) {
  return convolution::process(kKernel5, image, rect, base);
}

}  // namespace

PLUGIN_VECTORS(PluginCreateGui, PluginProcess);
