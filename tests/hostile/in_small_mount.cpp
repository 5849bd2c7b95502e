// Runs a command with a small file system of its own mounted on a directory,
// in a mount namespace of its own, so that a full disk or a read-only folder
// can be had without touching the machine's mounts:
//
//   in_small_mount full|readonly DIR BYTES SEED NAME REPORT -- PROGRAM ARGS...
//
// DIR gets a tmpfs of BYTES bytes holding NAME, a copy of the file SEED; for
// "readonly" it is then made read-only. PROGRAM runs with the caller's
// standard streams. Afterwards REPORT (outside DIR) receives one line per
// entry of DIR ("entry NAME SIZE") and whether NAME still holds SEED's bytes
// ("existing same" or "existing changed"). The exit status is the program's;
// 77 when no mount namespace can be had here.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr int kNoNamespace = 77;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_text(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// A mount namespace: directly as root, else inside a user namespace that maps
// the caller to root.
bool enter_mount_namespace() {
  if (unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_text("/proc/self/setgroups", "deny") &&
         write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int fail(const char* what) {
  std::fprintf(stderr, "in_small_mount: %s: %s\n", what, std::strerror(errno));
  return kNoNamespace;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 9 || std::strcmp(argv[7], "--") != 0) {
    std::fprintf(stderr, "usage: in_small_mount full|readonly DIR BYTES SEED NAME REPORT -- PROGRAM ARGS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string dir = argv[2];
  const std::string size = std::string("size=") + argv[3];
  const std::string seed = read_all(argv[4]);
  const std::string existing = dir + "/" + argv[5];
  const std::string report = argv[6];

  if (!enter_mount_namespace()) return fail("unshare");
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("making / private");
  if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) return fail("mount");
  std::ofstream(existing, std::ios::binary) << seed;
  if (mode == "readonly" &&
      mount("tmpfs", dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
    return fail("remount read-only");
  }

  const pid_t child = fork();
  if (child < 0) return fail("fork");
  if (child == 0) {
    execv(argv[8], argv + 8);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  std::ofstream out(report);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out << "entry " << entry.path().filename().string() << " " << entry.file_size() << "\n";
  }
  out << "existing " << (read_all(existing) == seed ? "same" : "changed") << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
