#include "host/engine/worker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "host/engine/image_io.h"
#include "host/engine/interrupt.h"
#include "platform/host.h"

namespace plughost::worker {

namespace {

constexpr size_t kStageBytes = 64;
constexpr uint32_t kMaxFrame = uint32_t{64} << 20;

// The stage of this process's plug-in work, in memory its parent reads.
char* g_stage = nullptr;

char* new_stage_page() {
  void* page = mmap(nullptr, kStageBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) throw WorkError(std::string("cannot start a worker process (") + std::strerror(errno) + ")");
  std::memset(page, 0, kStageBytes);
  return static_cast<char*>(page);
}

std::string stage_text(const char* page) {
  if (page == nullptr) return {};
  char copy[kStageBytes];
  std::memcpy(copy, page, kStageBytes);
  copy[kStageBytes - 1] = '\0';
  return copy;
}

std::string cannot_start() { return std::string("cannot start a worker process (") + std::strerror(errno) + ")"; }

// One line for a child that ended without answering.
std::string death_message(const std::string& what, int status, const std::string& stage, bool cancelled) {
  const std::string where = stage.empty() ? std::string() : " " + stage;
  if (cancelled) return what + ": cancelled" + where;
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = strsignal(signal);
    const std::string reason = " (" + std::string(name != nullptr ? name : "signal " + std::to_string(signal)) + ")";
    // The system ends a process that takes too much memory with SIGKILL.
    return what + (signal == SIGKILL ? " was killed" : " crashed") + where + reason;
  }
  return what + " ended its worker process" + where + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
}

// The host's errors carried across as JSON, and thrown again on the other side.
Json error_json(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UsageError& e) {
    return {{"kind", "error"}, {"type", "usage"}, {"message", e.what()}};
  } catch (const ImageError& e) {
    return {{"kind", "error"}, {"type", "image"}, {"message", e.what()}};
  } catch (const WriteCancelled& e) {
    return {{"kind", "error"}, {"type", "cancelled"}, {"message", e.what()}};
  } catch (const std::bad_alloc&) {
    return {{"kind", "error"}, {"type", "work"}, {"message", "not enough memory to go on; nothing was written"}};
  } catch (const std::exception& e) {
    return {{"kind", "error"}, {"type", "work"}, {"message", e.what()}};
  } catch (...) {
    return {{"kind", "error"}, {"type", "work"}, {"message", "unknown failure"}};
  }
}

[[noreturn]] void throw_error(const Json& error) {
  const std::string type = error.value("type", "work");
  const std::string message = error.value("message", "");
  if (type == "usage") throw UsageError(message);
  if (type == "image") throw ImageError(message);
  if (type == "cancelled") throw WriteCancelled(message);
  throw WorkError(message);
}

// Frames on a stream socket: a 32-bit length, then that many bytes of the
// message in MessagePack (which carries a text's bytes as they are, UTF-8 or
// not); a descriptor may travel with the frame's first byte.
bool send_frame(int fd, const Json& message, int attached = -1) {
  std::string body;
  Json::to_msgpack(message, body);
  const uint32_t length = static_cast<uint32_t>(body.size());
  std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
  frame += body;
  iovec iov{frame.data(), frame.size()};
  msghdr header{};
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (attached >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &attached, sizeof(int));
  }
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = 0;
    if (sent == 0) {
      n = sendmsg(fd, &header, MSG_NOSIGNAL);
    } else {
      n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool read_exactly(int fd, char* out, size_t bytes, int* attached) {
  size_t got = 0;
  while (got < bytes) {
    iovec iov{out + got, bytes - got};
    msghdr header{};
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
      if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
      int received = -1;
      std::memcpy(&received, CMSG_DATA(cmsg), sizeof(int));
      if (attached != nullptr && *attached < 0) {
        *attached = received;
      } else {
        close(received);
      }
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

// False at the end of the stream or on a damaged frame.
bool receive_frame(int fd, Json* message, int* attached) {
  *attached = -1;
  uint32_t length = 0;
  if (!read_exactly(fd, reinterpret_cast<char*>(&length), sizeof length, attached) || length > kMaxFrame) return false;
  std::string body(length, '\0');
  if (!read_exactly(fd, body.data(), length, attached)) return false;
  *message = Json::from_msgpack(body, true, false);
  return !message->is_discarded();
}

void write_all_fd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// What a contained child does: the work, then its answer on the pipe.
[[noreturn]] void contained_child(int fd, char* stage, const std::function<Json()>& work) {
  g_stage = stage;
  become_worker();
  // Only what the child itself fails to write is its failure.
  std::clearerr(stdout);
  std::cout.clear();
  Json answer;
  try {
    answer = {{"kind", "reply"}, {"value", work()}};
  } catch (...) {
    answer = error_json(std::current_exception());
  }
  std::cout.flush();
  std::fflush(nullptr);
  if (!std::cout || std::ferror(stdout) != 0) {
    answer = {{"kind", "error"}, {"type", "work"}, {"message", "standard output: cannot write"}};
  }
  // The run's last output is in place: the parent is finished too.
  if (finished()) answer["finished"] = interrupted() ? interrupted_status() : 0;
  std::string bytes;
  Json::to_msgpack(answer, bytes);
  write_all_fd(fd, bytes);
  _exit(0);
}

Json run_contained_json(const std::string& what, const std::function<Json()>& work) {
  char* stage = new_stage_page();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    munmap(stage, kStageBytes);
    throw WorkError(cannot_start());
  }
  std::fflush(nullptr);
  // The handler knows of the child from its first instruction on.
  const pid_t pid = fork_child();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    munmap(stage, kStageBytes);
    throw WorkError(cannot_start());
  }
  if (pid == 0) {
    close(ends[0]);
    contained_child(ends[1], stage, work);
  }
  close(ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(ends[0]);
  const Json answer = Json::from_msgpack(text, true, false);
  // Taken while the child still counts, so that a signal finds one or the
  // other.
  if (answer.is_object() && answer.contains("finished")) note_finished(answer.value("finished", 0));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  forget_child(pid);
  if (WIFEXITED(status)) note_interrupt_status(WEXITSTATUS(status));
  // The interrupt was the parent's too: outside a write it ends the process,
  // as it would have had no child been running; after the run's last output
  // it is only reported.
  if (interrupted()) {
    if (!finished()) {
      say_interrupted();
      _exit(interrupted_status());
    }
    say_finished();
  }
  const std::string where = stage_text(stage);
  munmap(stage, kStageBytes);
  // An interrupt ends a child at once, outside a write: the parent speaks.
  if ((answer.is_discarded() || !answer.is_object()) && WIFEXITED(status) &&
      is_interrupted_status(WEXITSTATUS(status))) {
    return Json(WEXITSTATUS(status));
  }
  if (answer.is_discarded() || !answer.is_object()) {
    throw Died(death_message(what, status, where, false), WIFSIGNALED(status) ? WTERMSIG(status) : 0, false);
  }
  if (answer.value("kind", "") == "error") throw_error(answer);
  return answer.value("value", Json());
}

}  // namespace

Stage::Stage(const char* where) {
  previous_[0] = '\0';
  if (g_stage == nullptr) return;
  std::memcpy(previous_, g_stage, kStageBytes);
  std::strncpy(g_stage, where, kStageBytes - 1);
}

Stage::~Stage() {
  if (g_stage != nullptr) std::memcpy(g_stage, previous_, kStageBytes);
}

bool in_worker() { return g_stage != nullptr; }

int run_contained(const std::string& what, const std::function<int()>& work) {
  const Json value = run_contained_json(what, [&] { return Json(work()); });
  const int status = value.is_number_integer() ? value.get<int>() : kExitFailed;
  if (is_interrupted_status(status)) say_interrupted();
  return status;
}

std::string run_contained_text(const std::string& what, const std::function<std::string()>& work) {
  const Json value = run_contained_json(what, [&] { return Json(work()); });
  return value.is_string() ? value.get<std::string>() : std::string();
}

namespace {
std::map<pid_t, char*>& forked_stages() {
  static std::map<pid_t, char*> stages;
  return stages;
}
}  // namespace

pid_t fork_worker() {
  char* stage = new_stage_page();
  std::fflush(nullptr);
  const pid_t pid = fork_child();
  if (pid < 0) {
    munmap(stage, kStageBytes);
    throw WorkError(cannot_start());
  }
  if (pid == 0) {
    for (const auto& [other, page] : forked_stages()) munmap(page, kStageBytes);
    forked_stages().clear();
    g_stage = stage;
    return 0;
  }
  forked_stages()[pid] = stage;
  return pid;
}

std::string death_report(const std::string& what, pid_t pid, int status) {
  std::string stage;
  if (auto it = forked_stages().find(pid); it != forked_stages().end()) {
    stage = stage_text(it->second);
    munmap(it->second, kStageBytes);
    forked_stages().erase(it);
  }
  return death_message(what, status, stage, false);
}

// ---------------------------------------------------------------------------

SharedImage SharedImage::create(int32_t width, int32_t height) {
  const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 4;
  if (bytes == 0) throw WorkError("an image of no pixels cannot be shared");
  const int fd = memfd_create("plughost-image", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) close(fd);
    throw WorkError("no memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image (" + reason +
                    ")");
  }
  SharedImage image = adopt(fd, width, height);
  return image;
}

SharedImage SharedImage::adopt(int fd, int32_t width, int32_t height) {
  const uint64_t bytes = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 4;
  struct stat info {};
  if (fd < 0 || bytes == 0 || fstat(fd, &info) != 0 || uint64_t(info.st_size) < bytes) {
    if (fd >= 0) close(fd);
    throw WorkError("the image shared by the worker process is not whole");
  }
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw WorkError("no memory for a " + std::to_string(width) + " x " + std::to_string(height) + " image (" + reason +
                    ")");
  }
  SharedImage image;
  image.fd_ = fd;
  image.data_ = static_cast<uint8_t*>(data);
  image.bytes_ = static_cast<size_t>(bytes);
  image.width_ = width;
  image.height_ = height;
  return image;
}

SharedImage::~SharedImage() { reset(); }

SharedImage::SharedImage(SharedImage&& other) noexcept { *this = std::move(other); }

SharedImage& SharedImage::operator=(SharedImage&& other) noexcept {
  if (this != &other) {
    reset();
    std::swap(fd_, other.fd_);
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
  }
  return *this;
}

void SharedImage::reset() {
  if (data_ != nullptr) munmap(data_, bytes_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  data_ = nullptr;
  bytes_ = 0;
  width_ = height_ = 0;
}

// ---------------------------------------------------------------------------

void Context::event(const Json& event) { send_frame(fd_, {{"kind", "event"}, {"event", event}}); }

namespace {

// What every worker child does first: only the channel (moved to 3) and the
// standard streams stay open, since a copy of a client's connection or of the
// listening socket would keep it alive; interrupts are the host's to handle.
void become_worker_child(int channel, char* stage) {
  if (dup2(channel, 3) < 0) _exit(kExitFailed);
  close_range(4, ~0u, 0);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  g_stage = stage;
}

// The stage of a spawned worker: memory the host and the worker map from one
// descriptor, since the worker is no child of the host's own fork.
char* map_stage(int fd) {
  void* page = mmap(nullptr, kStageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return page == MAP_FAILED ? nullptr : static_cast<char*>(page);
}

// A socket pair and a fork: the child keeps ends[1], the parent ends[0].
pid_t fork_with_channel(int ends[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw WorkError(cannot_start());
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(ends[0]);
    close(ends[1]);
    throw WorkError(cannot_start());
  }
  close(pid == 0 ? ends[0] : ends[1]);
  return pid;
}

}  // namespace

Spawner::Spawner(std::function<Json(const Json&, Context&)> handler) : handler_(std::move(handler)) {
  // Workers, orphaned by the spawner's short-lived middle child, come here.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int ends[2];
  const pid_t pid = fork_with_channel(ends);
  if (pid == 0) {
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    serve(ends[1]);
  }
  control_ = ends[0];
  pid_ = pid;
}

Spawner::~Spawner() {
  if (control_ >= 0) close(control_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// The spawner's loop: a request brings the channel, then the stage; a middle
// child forks the worker and ends, so the worker is orphaned to the host.
void Spawner::serve(int control) {
  for (;;) {
    Json request, second;
    int channel = -1, stage_fd = -1;
    if (!receive_frame(control, &request, &channel) || !receive_frame(control, &second, &stage_fd)) _exit(0);
    int pids[2];
    pid_t worker = -1;
    if (pipe(pids) == 0) {
      const pid_t middle = fork();
      if (middle == 0) {
        const pid_t pid = fork();
        if (pid == 0) {
          char* stage = map_stage(stage_fd);
          if (stage == nullptr) _exit(kExitFailed);
          become_worker_child(channel, stage);
          platform::FaultPlan plan;
          const Json& faults = request["faults"];
          plan.fail_allocation = faults.value("allocation", -1L);
          plan.fail_allocations_above = faults.value("above", ~0u);
          plan.fail_open = faults.value("open", -1L);
          plan.failing_libraries = faults.value("libraries", std::vector<std::string>{});
          plan.fail_object = faults.value("object", -1L);
          platform::set_faults(plan);
          Worker::serve_requests(handler_, 3);
        }
        write_all_fd(pids[1], std::string(reinterpret_cast<const char*>(&pid), sizeof pid));
        _exit(0);
      }
      close(pids[1]);
      if (middle > 0) {
        if (read(pids[0], &worker, sizeof worker) != static_cast<ssize_t>(sizeof worker)) worker = -1;
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      close(pids[0]);
    }
    if (channel >= 0) close(channel);
    if (stage_fd >= 0) close(stage_fd);
    if (!send_frame(control, {{"pid", worker}})) _exit(0);
  }
}

pid_t Spawner::spawn(int channel, int stage_fd) {
  const std::lock_guard<std::mutex> lock(mutex_);
  const platform::FaultPlan plan = platform::fault_plan();
  const Json faults = {{"allocation", plan.fail_allocation},
                       {"above", plan.fail_allocations_above},
                       {"open", plan.fail_open},
                       {"libraries", plan.failing_libraries},
                       {"object", plan.fail_object}};
  Json answer;
  int none = -1;
  if (!send_frame(control_, {{"faults", faults}}, channel) || !send_frame(control_, Json::object(), stage_fd) ||
      !receive_frame(control_, &answer, &none) || answer.value("pid", -1) <= 0) {
    throw WorkError("cannot start a worker process");
  }
  return answer["pid"].get<pid_t>();
}

Worker::Worker(Handler handler) : handler_(std::move(handler)) {}

Worker::Worker(Spawner& spawner) : spawner_(&spawner) {}

Worker::~Worker() {
  stop();
  if (stage_ != nullptr) munmap(stage_, kStageBytes);
}

void Worker::start() {
  int ends[2];
  if (spawner_ != nullptr) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw WorkError(cannot_start());
    if (stage_ != nullptr) munmap(stage_, kStageBytes);
    stage_ = nullptr;
    const int stage_fd = memfd_create("plughost-stage", MFD_CLOEXEC);
    if (stage_fd >= 0 && ftruncate(stage_fd, kStageBytes) == 0) stage_ = map_stage(stage_fd);
    pid_t pid = -1;
    try {
      if (stage_ == nullptr) throw WorkError(cannot_start());
      pid = spawner_->spawn(ends[1], stage_fd);
    } catch (...) {
      if (stage_fd >= 0) close(stage_fd);
      close(ends[0]);
      close(ends[1]);
      throw;
    }
    close(stage_fd);
    close(ends[1]);
    fd_ = ends[0];
    cancelled_ = false;
    pid_ = pid;
    return;
  }
  if (stage_ == nullptr) stage_ = new_stage_page();
  std::memset(stage_, 0, kStageBytes);
  const pid_t pid = fork_with_channel(ends);
  if (pid == 0) {
    become_worker_child(ends[1], stage_);
    serve_requests(handler_, 3);
  }
  fd_ = ends[0];
  cancelled_ = false;
  pid_ = pid;
}

void Worker::serve_requests(const Handler& handler, int fd) {
  for (;;) {
    Json message;
    int attached = -1;
    if (!receive_frame(fd, &message, &attached)) _exit(0);
    SharedImage image;
    Json reply;
    try {
      if (attached >= 0) {
        const Json& size = message["image"];
        image = SharedImage::adopt(attached, size.value("width", 0), size.value("height", 0));
      }
      Context context(fd, std::move(image));
      reply = {{"kind", "reply"}, {"value", handler(message["request"], context)}};
      std::memset(g_stage, 0, kStageBytes);
      if (context.reply_image_) {
        reply["image"] = {{"width", context.reply_image_.width()}, {"height", context.reply_image_.height()}};
        if (!send_frame(fd, reply, context.reply_image_.fd())) _exit(0);
        continue;
      }
    } catch (...) {
      std::memset(g_stage, 0, kStageBytes);
      reply = error_json(std::current_exception());
    }
    if (!send_frame(fd, reply)) _exit(0);
  }
}

Died Worker::reap(const std::string& what) {
  const pid_t pid = pid_.exchange(-1);
  int status = 0;
  if (pid > 0) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  const bool cancelled = cancelled_.exchange(false);
  return Died(death_message(what, status, stage_text(stage_), cancelled), WIFSIGNALED(status) ? WTERMSIG(status) : 0,
              cancelled);
}

Answer Worker::call(const std::string& what, const Json& request, const SharedImage* image,
                    const EventHandler& on_event) {
  if (!running()) start();
  Json message = {{"kind", "request"}, {"request", request}};
  if (image != nullptr && *image) message["image"] = {{"width", image->width()}, {"height", image->height()}};
  if (!send_frame(fd_, message, image != nullptr && *image ? image->fd() : -1)) throw reap(what);
  for (;;) {
    Json frame;
    int attached = -1;
    if (!receive_frame(fd_, &frame, &attached)) {
      if (attached >= 0) close(attached);
      throw reap(what);
    }
    const std::string kind = frame.value("kind", "");
    if (kind == "event") {
      if (on_event) on_event(frame["event"]);
      continue;
    }
    if (kind == "error") throw_error(frame);
    Answer answer;
    answer.value = frame["value"];
    if (attached >= 0) {
      const Json& size = frame["image"];
      answer.image = SharedImage::adopt(attached, size.value("width", 0), size.value("height", 0));
    }
    return answer;
  }
}

void Worker::cancel() {
  const pid_t pid = pid_.load();
  if (pid <= 0) return;
  cancelled_ = true;
  kill(pid, SIGKILL);
}

void Worker::stop() {
  if (running()) reap("");
}

}  // namespace plughost::worker
