// Putting a finished output in place. The bytes are written to a temporary
// file beside the output and renamed over it only when complete, so a failed
// or interrupted write leaves no partial file and never damages an existing
// one.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace plughost {

// Writes `bytes` as the file `path`. `cancelled` is asked once the temporary
// file is complete, just before the rename: when it answers true the
// temporary file is removed and WriteCancelled is thrown. Throws ImageError
// naming the path on any failure.
void write_output_file(const std::string& path, std::string_view bytes, const std::function<bool()>& cancelled = {});

}  // namespace plughost
