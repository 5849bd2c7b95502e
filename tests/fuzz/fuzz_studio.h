// The studio both web-host targets fuzz: every plug-in held mapped, a small
// pixel limit and preview, a clock held still, and a patterned picture.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <filesystem>

#include "host/serve/studio.h"

namespace fuzz_studio {

// Every plug-in is held mapped for the whole run: the coverage counters of
// an instrumented object are read after every input, also once the studio
// has closed it.
inline plughost::serve::StudioConfig config(const char* plugin_dir) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(plugin_dir, error)) {
    if (entry.path().extension() == ".plugin") dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  plughost::serve::StudioConfig out;
  out.plugin_dirs = {plugin_dir};
  out.max_pixels = uint64_t{1} << 16;
  out.preview_side = 32;
  out.clock.ds_Days = 17000;
  out.clock.ds_Minute = 600;
  out.clock.ds_Tick = 42;
  return out;
}

inline plughost::serve::Raster picture(int32_t width, int32_t height) {
  plughost::serve::Raster raster;
  raster.width = width;
  raster.height = height;
  raster.argb.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < raster.argb.size(); ++i) raster.argb[i] = static_cast<uint8_t>(i * 37 + i / 7);
  return raster;
}

}  // namespace fuzz_studio
