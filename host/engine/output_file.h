// Putting a finished output in place. The bytes are written to a temporary
// file beside the output and renamed over it only when complete, so a failed
// or interrupted write leaves no partial file and never damages an existing
// one. When it replaces a file, the new file is synced to the disk before the
// rename, so that even a system crash leaves the old file or the new one,
// never an empty or partial one; a file under a new name is not synced, nor
// the folder (after a crash the rename may not have happened: the old file is
// then still there). An output that is a symbolic link replaces the file it points to and
// the link stays; the new file takes the old one's permissions, set-id bits
// dropped. "-" is standard output, written in one piece once the bytes are
// complete.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plughost {

// Writes `bytes` as the file `path` ("-": standard output). `cancelled` is
// asked once the temporary file is complete, just before the rename, as is
// whether a signal came (interrupt.h): either way the temporary file is then
// removed and WriteCancelled is thrown. Throws ImageError naming the path on
// any failure.
void write_output_file(const std::string& path, std::string_view bytes, const std::function<bool()>& cancelled = {});

// The file `path` names once its symbolic links are followed, as the writer
// follows them (at most as many as the kernel would); a link to a file not
// there yet gives the path the file will have. Throws ImageError naming the
// path for a link that cannot be read or too many links.
std::string follow_links(const std::string& path);

// An existing output whose mode bits forbid its owner, group or others (as
// the caller is one of them) to write it is refused with a WorkError naming
// it, unless `force`; root is held to the bits as well. Anything else is left
// to the write.
void check_output_replaceable(const std::string& path, bool force);

}  // namespace plughost
