// --trace-calls: the platform's call trace written to a file, one JSON object
// a line, from the moment the file is opened until it is closed.
//
//   {"vector":"LibOpen","caller":"ripple.plugin"}
//   {"call":"OpenLibrary","caller":"ripple.plugin","args":{"name":"intuition.library","version":50},
//    "result":"intuition.library"}
#pragma once

#include <memory>
#include <string>

namespace plughost {

class CallTraceFile {
 public:
  // "-" is standard output. Throws WorkError when the file cannot be opened.
  static std::unique_ptr<CallTraceFile> open(const std::string& path);
  ~CallTraceFile();
  CallTraceFile(const CallTraceFile&) = delete;
  CallTraceFile& operator=(const CallTraceFile&) = delete;

  // Stops the trace; what is pending is written first.
  void close();
  // Empty, or why a line could not be written.
  const std::string& error() const { return error_; }

 private:
  CallTraceFile(int fd, bool owned, std::string path);
  int fd_;
  bool owned_;
  bool tracing_ = true;
  std::string path_;
  std::string error_;
};

}  // namespace plughost
