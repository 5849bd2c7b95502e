#include "host/cli/call_trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/engine/errors.h"
#include "host/engine/write_all.h"
#include "platform/host.h"

namespace plughost {

std::unique_ptr<CallTraceFile> CallTraceFile::open(const std::string& path) {
  if (path == "-") return std::unique_ptr<CallTraceFile>(new CallTraceFile(STDOUT_FILENO, false, path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw WorkError(path + ": cannot open the call trace (" + std::strerror(errno) + ")");
  return std::unique_ptr<CallTraceFile>(new CallTraceFile(fd, true, path));
}

CallTraceFile::CallTraceFile(int fd, bool owned, std::string path) : fd_(fd), owned_(owned), path_(std::move(path)) {
  platform::set_call_tracer([this](const platform::TracedCall& call) {
    if (error_.empty() && !write_all(fd_, platform::call_json(call) + "\n")) {
      error_ = path_ + ": cannot write the call trace (" + std::strerror(errno) + ")";
    }
  });
}

void CallTraceFile::close() {
  if (!tracing_) return;
  platform::flush_call_trace();
  platform::set_call_tracer(nullptr);
  tracing_ = false;
}

CallTraceFile::~CallTraceFile() {
  close();
  if (owned_) ::close(fd_);
}

}  // namespace plughost
