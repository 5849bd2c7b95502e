// Records the platform's call trace of one plug-in run, split at the vector
// marks, in the short form (`Call(name=value, ...) -> result`, caller left
// out). Memory names are numbered again by first appearance among the lines
// a test keeps, so that a table names blocks as its reader meets them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/host.h"

namespace calls {

struct Segment {
  std::string vector;  // "LibInit", "LibOpen", "PluginCreateGui", ...
  std::vector<platform::TracedCall> calls;
};

class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // The segments so far; the recorder starts afresh.
  std::vector<Segment> take();

 private:
  std::vector<Segment> segments_;
};

// The calls of the segments named, as short lines, keeping those whose call
// name passes `keep`, memory renumbered. With listed_allocations n >= 0, the
// AllocVec calls after the nth, and the FreeVec of their blocks, are left out.
using Keep = std::function<bool(const std::string& call)>;
std::vector<std::string> lines(const std::vector<Segment>& segments, const std::vector<std::string>& vectors,
                               const Keep& keep, int listed_allocations = -1);
bool keep_all(const std::string& call);

// Compares actual lines with expected ones. An expected line starting with
// "? " may be missing. Returns the first difference as text, empty when they
// agree.
std::string compare(const std::vector<std::string>& actual, const std::vector<std::string>& expected);

}  // namespace calls
