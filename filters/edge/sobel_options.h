// The option of the sobel panel.
#pragma once

#include <cstdint>

#include "sobel.h"
#include "frame/options.h"

namespace sobel {

// The panel's option: the "Sobel mode" radio in slot 0 of a one-slot panel,
// created with "Both" active.
inline constexpr CONST_STRPTR kModeEntries[] = {"Horizontal", "Verical", "Both", nullptr};
inline constexpr frame::Option kMode{.slot = 0,
                                     .kind = frame::OptionKind::Radio,
                                     .initial = kBoth,
                                     .states_initial = true,
                                     .entries = kModeEntries,
                                     .title = "Sobel mode"};
inline constexpr int32_t kSlotCount = 1;

}  // namespace sobel
