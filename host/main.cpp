// plughost, the reference host; `plughost --help` lists its verbs.
#include "host/commands.h"

int main(int argc, char** argv) { return plughost::run_command_line(argc, argv); }
