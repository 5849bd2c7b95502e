// The web host's defaults, each written once: the serve verb's options start
// from them, and so do the tab table and the studios made without the verb
// (the tests' and the fuzz targets').
#pragma once

#include <cstddef>
#include <cstdint>

namespace plughost::serve {

constexpr int kDefaultPort = 8765;
constexpr int32_t kDefaultPreviewSide = 640;    // the longest side of a preview
constexpr int kDefaultSessionIdleMinutes = 30;  // a session unused this long ends
constexpr size_t kDefaultMaxSessions = 16;      // the sessions live at once

}  // namespace plughost::serve
