// The command line of plughost: list, info, apply, batch, check and serve.
#pragma once

#include <cstdint>
#include <string>

#include "frame/records.h"

namespace plughost {

// Runs one command line and returns its exit status (see errors.h).
int run_command_line(int argc, char** argv);

// Option values, checked; each throws UsageError naming the option.
PixelRect parse_rect(const std::string& text);
struct DateStamp parse_datestamp(const std::string& text);
// The rectangle must lie inside the image (right and bottom exclusive).
void check_rect(const PixelRect& rect, int32_t width, int32_t height, const std::string& image);

}  // namespace plughost
