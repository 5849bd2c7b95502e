// Tint: red +50 %, green -30 %, blue +20 %, from a copy of the whole image.
#include "bench/plugin_bench.h"
#include "filters/channel/tint.h"
#include "platform/mui.h"

namespace {
constexpr IPTR percent(LONG value) { return static_cast<IPTR>(static_cast<ULONG>(value)); }

const bool registered = bench::register_plugin("BM_tint", {.library = "tint.plugin",
                                                           .settings = {{tint::kRedPercent, percent(50)},
                                                                        {tint::kGreenPercent, percent(-30)},
                                                                        {tint::kBluePercent, percent(20)}},
                                                           .fresh_input = true});
}  // namespace
