// Ctrl-C. No output file exists outside a write, so the process then ends at
// once with status 130; inside a write (a WriteScope) the interrupt is only
// noted, and the write abandons its temporary file instead of renaming it.
// Batch workers are told of the interrupt, and the parent waits for them to
// abandon their writes before it ends; one line says so, from the parent.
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
// In a worker process: it has no workers, and ends silently on an interrupt.
void become_worker();
// The one line that reports an interrupt (none from a worker).
void say_interrupted();

}  // namespace plughost
