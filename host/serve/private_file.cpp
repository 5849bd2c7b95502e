#include "host/serve/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/engine/errors.h"
#include "host/engine/write_all.h"

namespace plughost::serve {

void write_private_file(const std::string& path, std::string_view bytes, const std::string& what) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw WorkError("cannot save " + what + path + ": " + std::strerror(errno));
  const bool written = write_all(fd, bytes);
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    throw WorkError("cannot save " + what + path + ": " + std::strerror(errno));
  }
}

}  // namespace plughost::serve
