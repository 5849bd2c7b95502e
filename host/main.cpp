// plughost, the reference host; `plughost --help` lists its verbs.
#include "host/cli/command_line.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  // A host on real images runs without the test aids of the allocator.
  platform::set_memory_checks(false);
  return plughost::run_command_line(argc, argv);
}
