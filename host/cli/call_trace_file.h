// --trace-calls: the platform's call trace written to a file, one JSON object
// a line, from the moment the file is opened until it is closed.
//
//   {"vector":"LibOpen","caller":"ripple.plugin"}
//   {"call":"OpenLibrary","caller":"ripple.plugin","args":{"name":"intuition.library","version":50},
//    "result":"intuition.library"}
#pragma once

#include <string>

#include "host/engine/side_file.h"

namespace plughost {

class CallTraceFile {
 public:
  // Traces into `file` from now on.
  explicit CallTraceFile(LineFile file);
  ~CallTraceFile();
  CallTraceFile(const CallTraceFile&) = delete;
  CallTraceFile& operator=(const CallTraceFile&) = delete;

  // Stops the trace; what is pending is written first.
  void close();
  // Empty, or why a line could not be written.
  const std::string& error() const { return file_.error(); }

 private:
  LineFile file_;
  bool tracing_ = true;
};

}  // namespace plughost
