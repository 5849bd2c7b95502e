// Plug-in work in a worker process. A plug-in is code from a file: a damaged
// file can crash the system's loader, and a plug-in can crash in its own code.
// Run in a child process, such a crash costs the child, and the host reports
// it in one line ("negative.plugin crashed in PluginProcess (Segmentation
// fault)") and goes on.
//
// Two forms:
//   run_contained()  a piece of work run once in a child, its exit status or
//                    its error carried back (apply, info, each plug-in of a
//                    listing);
//   Worker           a child that lives across requests and keeps its state
//                    (an open plug-in and its panel): JSON requests and
//                    replies, events on the way (gauge, debug output,
//                    warnings), pixels in shared memory both ways; it can be
//                    cancelled from another thread and starts again at the
//                    next call (the web host).
// The code that calls into a plug-in names its stage (a Stage), so that the
// report of a death says where it happened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "host/engine/errors.h"
#include "host/engine/unique_fd.h"

namespace plughost::worker {

using Json = nlohmann::ordered_json;

// Where the plug-in work is, as the report of a death words it: "while
// loading", "in PluginCreateGui", "in PluginProcess". Outside a worker process
// a Stage costs nothing and records nothing.
class Stage {
 public:
  explicit Stage(const char* where);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

 private:
  char previous_[64];
};

// True in a worker process.
bool in_worker();

// A worker process that died, or was cancelled, before it answered.
class Died : public WorkError {
 public:
  Died(const std::string& message, int signal, bool cancelled)
      : WorkError(message), signal_(signal), cancelled_(cancelled) {}
  int signal() const { return signal_; }  // 0: it exited without answering
  bool cancelled() const { return cancelled_; }

 private:
  int signal_;
  bool cancelled_;
};

// Runs `work` in a child process and returns the status it returns. The
// child shares the parent's standard streams and files. A UsageError,
// ImageError or WorkError thrown in the child is thrown again in the parent
// with its message; a child that dies throws Died naming `what` (the
// plug-in) and the stage. While it runs, the child receives the parent's
// interrupts (see interrupt.h).
int run_contained(const std::string& what, const std::function<int()>& work);
// The same for work that gives a text (a listing's entry).
std::string run_contained_text(const std::string& what, const std::function<std::string()>& work);

// For a process that forks workers of its own (batch): forks a child whose
// stage is its own. Returns 0 in the child and its pid in the parent, which
// then words the child's end with death_report() once it has waited for it.
// Throws WorkError when no child can be started.
pid_t fork_worker();
// The one line for a child of fork_worker() that ended with `status` (from
// waitpid) before its work was done.
std::string death_report(const std::string& what, pid_t pid, int status);

// ARGB pixels in memory that processes share: the image a request sends and
// the one a reply brings back (another size, when a plug-in resized it).
class SharedImage {
 public:
  SharedImage() = default;
  // Fresh memory for width x height pixels; throws WorkError when there is
  // none.
  static SharedImage create(int32_t width, int32_t height);
  ~SharedImage() = default;
  SharedImage(SharedImage&& other) noexcept;
  SharedImage& operator=(SharedImage&& other) noexcept;
  SharedImage(const SharedImage&) = delete;
  SharedImage& operator=(const SharedImage&) = delete;

  uint8_t* data() const { return memory_.get<uint8_t>(); }
  size_t bytes() const { return memory_.size(); }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return static_cast<bool>(memory_); }

  // Maps memory received from another process; WorkError when it does not
  // hold width x height pixels.
  static SharedImage adopt(UniqueFd fd, int32_t width, int32_t height);

 private:
  UniqueFd fd_;
  Mapping memory_;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

// What the child's handler is given for one request.
class Context {
 public:
  // The image sent with the request, or null.
  SharedImage* image() { return image_ ? &image_ : nullptr; }
  // Sends an event to the parent at once (the caller's on_event hears it).
  void event(const Json& event);
  // An image to go back with the reply.
  void reply_image(SharedImage image) { reply_image_ = std::move(image); }

 private:
  friend class Worker;
  Context(int fd, SharedImage image) : fd_(fd), image_(std::move(image)) {}
  int fd_;
  SharedImage image_;
  SharedImage reply_image_;
};

struct Answer {
  Json value;
  SharedImage image;  // empty unless the handler sent one back
};

// A process that starts workers for a host with threads. A child forked
// from a process with threads may find a lock of the allocator held by a
// thread that no longer exists in it; so the spawner is forked once, while
// the host still has one thread, and forks every worker from itself. The
// workers become the host's own children (it is made their subreaper), so
// the host waits for them and reads how they ended. Each worker starts with
// the host's fault plan of the moment.
class Spawner {
 public:
  // Call while the process has one thread; `handler` serves every worker.
  explicit Spawner(std::function<Json(const Json&, class Context&)> handler);
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // A new worker serving `channel`, its stage in the memory of `stage_fd`;
  // returns its pid. Throws WorkError when none can be started.
  pid_t spawn(int channel, int stage_fd);

 private:
  [[noreturn]] void serve(int control);

  std::function<Json(const Json&, class Context&)> handler_;
  std::mutex mutex_;
  pid_t pid_ = -1;
  UniqueFd control_;
};

// A long-lived worker process. The handler runs in the child, one request at
// a time; what it throws (UsageError, ImageError, WorkError) is thrown again
// by call(). The child is started at the first call and again at the first
// call after it died or was cancelled or stopped; its state starts afresh.
class Worker {
 public:
  using Handler = std::function<Json(const Json& request, Context& context)>;
  using EventHandler = std::function<void(const Json& event)>;

  explicit Worker(Handler handler);
  // A worker whose processes come from a spawner (a host with threads).
  explicit Worker(Spawner& spawner);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // One request; one call at a time (the caller serialises them). `what`
  // names the work in the report of a death (the plug-in's file). Throws
  // Died when the child dies before it replies; the worker is then stopped.
  Answer call(const std::string& what, const Json& request, const SharedImage* image = nullptr,
              const EventHandler& on_event = nullptr);
  // Kills the child from any thread: a call under way throws Died with
  // cancelled() true.
  void cancel();
  // Ends the child (its state is lost); the next call starts a new one.
  void stop();
  bool running() const { return pid_.load() > 0; }

 private:
  friend class Spawner;
  void start();
  [[noreturn]] static void serve_requests(const Handler& handler, int fd);
  Died reap(const std::string& what);

  Handler handler_;
  Spawner* spawner_ = nullptr;
  std::atomic<pid_t> pid_{-1};
  std::atomic<bool> cancelled_{false};
  UniqueFd fd_;
  Mapping stage_;  // shared with the child
};

}  // namespace plughost::worker
