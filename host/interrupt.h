// Ctrl-C. No output file exists outside a write, so the process then ends at
// once with status 130; inside a write (a WriteScope) the interrupt is only
// noted, and the write abandons its temporary file instead of renaming it.
// Batch workers are told of the interrupt before the parent ends.
#pragma once

#include <sys/types.h>

namespace plughost {

void install_interrupt_handler();
bool interrupted();

// While one lives, an interrupt waits for the write to give up.
class WriteScope {
 public:
  WriteScope();
  ~WriteScope();
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
};

// Worker processes that receive the interrupt when the parent does.
void add_worker(pid_t pid);
void forget_workers();

}  // namespace plughost
