// Writes all of a text to a file descriptor, going on after short writes and
// interrupted calls: the trace, the progress bar and the batch workers' pipes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace plughost {

// False when the descriptor stopped taking data (errno tells why).
inline bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

}  // namespace plughost
