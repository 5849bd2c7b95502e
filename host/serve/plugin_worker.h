// Runs only in the worker process: the handler behind every worker::Worker
// of the web host. A tab's worker holds the plug-in it opened (a
// PluginInstance) with its panel, and answers the studio's requests on it:
//   open      builds the panel with the tab's clock and replays its actions
//   act       one user's action on a gadget
//   run       PluginProcess on the pixels sent in shared memory
//   describe  a plug-in of the list, loaded for its name, version and form
//   close     the plug-in closed, so that what it leaves behind is reported
// What the platform reported and the plug-in's debug output go to the studio
// as events ahead of each answer, the gauge's sets as events while it runs.
#pragma once

#include <string>
#include <vector>

#include "host/engine/worker.h"

namespace plughost::serve {

// `plugin_dirs` is the whole search path; `verbose` sends the plug-ins'
// debug output to stderr too.
worker::Worker::Handler plugin_worker(std::vector<std::string> plugin_dirs, bool verbose);

}  // namespace plughost::serve
