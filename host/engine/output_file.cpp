// The output writer, whose promises output_file.h tells, and the checks made
// before any output is written.
#include "host/engine/output_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/engine/errors.h"
#include "host/engine/image_io.h"
#include "host/engine/interrupt.h"
#include "host/engine/unique_fd.h"
#include "host/engine/write_all.h"

namespace plughost {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit when it follows links
constexpr std::string_view kTempSuffix = ".XXXXXX";

std::string directory_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string follow_links(const std::string& path) {
  std::string current = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0) throw ImageError(path, std::string("cannot read the link (") + std::strerror(errno) + ")");
    target.resize(static_cast<size_t>(length));
    current = target.front() == '/' ? target : directory_of(current) + "/" + target;
  }
  throw ImageError(path, std::string("cannot write (") + std::strerror(ELOOP) + ")");
}

namespace {

// ".NAME.XXXXXX", the name cut short where the whole would exceed what the
// directory allows.
std::string temporary_name(const std::string& directory, const std::string& name) {
  const long limit = pathconf(directory.c_str(), _PC_NAME_MAX);
  const size_t name_max = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
  const size_t room = name_max > kTempSuffix.size() + 1 ? name_max - kTempSuffix.size() - 1 : 0;
  return directory + "/." + name.substr(0, room) + std::string(kTempSuffix);
}

void write_standard_output(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes)) {
    throw ImageError("standard output", std::string("cannot write (") + std::strerror(errno) + ")");
  }
}

// The process's umask, read without changing it: umask() can only be read by
// setting it, and a thread creating a file meanwhile would get the one set.
mode_t current_umask() {
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, status) != nullptr) {
      found = std::sscanf(line, "Umask: %o", &mask) == 1;
    }
    std::fclose(status);
    if (found) return static_cast<mode_t>(mask);
  }
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool in_group(gid_t group) {
  if (group == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

}  // namespace

void write_output_file(const std::string& path, std::string_view bytes, const std::function<bool()>& cancelled) {
  if (path == "-") {
    write_standard_output(bytes);
    return;
  }
  const std::string target = follow_links(path);
  std::string pattern = temporary_name(directory_of(target), name_of(target));
  WriteScope scope;  // from here to the rename, a signal waits for this write
  TempFile temp(std::move(pattern));
  if (!temp) {
    if (interrupted()) throw WriteCancelled(path + ": not written (interrupted)");
    throw ImageError(path, std::string("cannot create (") + std::strerror(errno) + ")");
  }
  auto fail = [&](int error) {
    if (interrupted()) throw WriteCancelled(path + ": not written (interrupted)");
    throw ImageError(path, std::string("cannot write (") + std::strerror(error) + ")");
  };

  // The new file takes the permissions of the one it replaces, but never its
  // set-user-ID, set-group-ID or sticky bit: a program replaced by an image
  // must not keep running as its owner. A new file gets the usual mode. A
  // folder whose files keep no modes of their own (a FAT stick, some network
  // shares) refuses the change: the file then has the mode it gives.
  struct stat existing {};
  const bool replacing = stat(target.c_str(), &existing) == 0;
  const mode_t mode = replacing ? existing.st_mode & 0777 : 0666 & ~current_umask();
  if (fchmod(temp.fd(), mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) fail(errno);

  if (!write_all(temp.fd(), bytes) || (replacing && fsync(temp.fd()) != 0)) fail(errno);
  if (!temp.close()) fail(errno);
  {
    // The check and the rename with the signals held back: a signal from here
    // on comes after the rename and finds the new file in place and whole. It
    // ends the process, unless this was the run's last output: then the run
    // is finished and says so.
    const SignalsHeld held;
    if (interrupted() || (cancelled && cancelled())) throw WriteCancelled(path + ": not written (interrupted)");
    if (!temp.commit(target)) fail(errno);
    output_in_place();
  }
  scope.end();
  end_if_interrupted();
}

void check_output_replaceable(const std::string& path, bool force) {
  struct stat info {};
  if (force || path == "-" || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const mode_t bit = info.st_uid == geteuid() ? S_IWUSR : (in_group(info.st_gid) ? S_IWGRP : S_IWOTH);
  if ((info.st_mode & bit) != 0) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  throw WorkError(path + ": write-protected (mode " + octal + "); --force replaces it");
}

}  // namespace plughost
