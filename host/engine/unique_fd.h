// Owners of what the system hands out: a descriptor, the two ends of a pipe
// or a socket pair, a mapping, and the temporary file an output is written
// to. Each gives back what it holds when it goes, so that no path out of a
// function, thrown or returned, has to. None throws: an owner the system
// refused is empty, and errno says why.
#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace plughost {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }
  // Closes it now, for a caller that must know whether that worked (a
  // file's last write error can show only here).
  bool close() noexcept { return fd_ < 0 || ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
  static Pipe make(int flags) {
    int ends[2];
    if (pipe2(ends, flags) != 0) return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }
};

// A stream socket pair between a process and the child it forks: `parent`
// stays, `child` goes with the child.
struct SocketPair {
  UniqueFd parent;
  UniqueFd child;
  static SocketPair make(int flags) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | flags, 0, ends) != 0) return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
  }
};

class Mapping {
 public:
  Mapping() = default;
  // mmap(2) of `bytes` from `fd` (-1: anonymous memory).
  Mapping(size_t bytes, int prot, int flags, int fd) noexcept {
    void* data = mmap(nullptr, bytes, prot, flags, fd, 0);
    if (data != MAP_FAILED) {
      data_ = data;
      bytes_ = bytes;
    }
  }
  ~Mapping() { reset(); }
  Mapping(Mapping&& other) noexcept : data_(std::exchange(other.data_, nullptr)), bytes_(other.bytes_) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  template <class T = char>
  T* get() const noexcept {
    return static_cast<T*>(data_);
  }
  size_t size() const noexcept { return bytes_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }
  // Kept for the rest of the process's life (a child's own stage).
  void* release() noexcept { return std::exchange(data_, nullptr); }
  void reset() noexcept {
    if (data_ != nullptr) munmap(data_, bytes_);
    data_ = nullptr;
  }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// A file made by mkstemp(3) from `pattern` (a path ending in XXXXXX),
// removed when it goes unless commit() renamed it into place.
class TempFile {
 public:
  explicit TempFile(std::string pattern) : path_(std::move(pattern)), fd_(mkstemp(path_.data())) {}
  ~TempFile() {
    if (made_ && !committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  int fd() const noexcept { return fd_.get(); }
  explicit operator bool() const noexcept { return made_; }
  bool close() noexcept { return fd_.close(); }
  // The rename over `target`: from here on the file is the target's.
  bool commit(const std::string& target) noexcept {
    committed_ = std::rename(path_.c_str(), target.c_str()) == 0;
    return committed_;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool made_ = fd_.get() >= 0;
  bool committed_ = false;
};

}  // namespace plughost
