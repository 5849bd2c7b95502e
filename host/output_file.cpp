// The output writer: a temporary file beside the output, made durable, then
// renamed into place.
#include "host/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/image_io.h"
#include "host/write_all.h"

namespace plughost {

void write_output_file(const std::string& path, std::string_view bytes, const std::function<bool()>& cancelled) {
  const size_t slash = path.find_last_of('/');
  const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = directory + "/." + name + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw ImageError(path + ": cannot create (" + std::strerror(errno) + ")");

  // The new file takes the mode of the one it replaces, or the usual mode for
  // a new file.
  struct stat existing {};
  mode_t mode = 0;
  if (stat(path.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);

  auto fail = [&](int error) {
    unlink(temp.c_str());
    throw ImageError(path + ": cannot write (" + std::strerror(error) + ")");
  };
  if (!write_all(fd, bytes) || fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    fail(error);
  }
  if (close(fd) != 0) fail(errno);
  if (cancelled && cancelled()) {
    unlink(temp.c_str());
    throw WriteCancelled(path + ": not written (interrupted)");
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) fail(errno);
  // The rename itself is made durable too.
  const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd >= 0) {
    fsync(dir_fd);
    close(dir_fd);
  }
}

}  // namespace plughost
