// Tint: red +50 %, green -30 %, blue +20 %, from a copy of the whole image.
#include "bench/plugin_bench.h"
#include "platform/mui.h"

namespace {
constexpr IPTR percent(LONG value) { return static_cast<IPTR>(static_cast<ULONG>(value)); }

const bool registered = bench::register_plugin(
    "BM_tint", {.library = "tint.plugin",
                .settings = {{0, MUIA_Numeric_Value, percent(50)},
                             {1, MUIA_Numeric_Value, percent(-30)},
                             {2, MUIA_Numeric_Value, percent(20)}},
                .fresh_input = true});
}
