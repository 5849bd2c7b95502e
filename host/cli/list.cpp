// plughost list: one line (or one JSON entry) per plug-in found.
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host/cli/verbs.h"
#include "host/errors.h"

namespace plughost::cli {

namespace {

using Json = nlohmann::ordered_json;

int run_list(const CommonOptions& common, bool json) {
  const std::vector<std::string> dirs = plugin_search_path(common.plugin_dirs);
  Json plugins = Json::array();
  bool failed = false;
  for (const PluginFile& plugin : find_plugin_files(dirs)) {
    try {
      SessionConfig config;
      config.plugin_dirs = dirs;
      config.gauge = false;
      config.debug_to_stderr = common.verbose;
      const Session session(plugin.path, std::move(config));
      const Library* library = session.library();
      const std::string version =
          std::to_string(library->lib_Version) + "." + std::to_string(library->lib_Revision);
      if (json) {
        plugins.push_back({{"name", session.name()},
                           {"version", library->lib_Version},
                           {"revision", library->lib_Revision},
                           {"id", session.id_string()},
                           {"path", plugin.path}});
      } else {
        std::printf("%-18s %-6s %s\n", session.name().c_str(), version.c_str(), session.id_string().c_str());
      }
    } catch (const WorkError& error) {
      std::cerr << "plughost: error: " << error.what() << "\n";
      failed = true;
    }
  }
  if (json) std::cout << Json{{"plugins", plugins}}.dump(2) << "\n";
  return failed ? kExitFailed : kExitDone;
}

}  // namespace

Verb add_list_verb(CLI::App& app, CommonOptions& common) {
  CLI::App* list = app.add_subcommand("list", "List the plug-ins found: name, version.revision, identification");
  auto json = std::make_shared<bool>(false);
  list->add_flag("--json", *json, "One JSON document");
  add_common_options(list, common);
  return {list, [&common, json] { return run_list(common, *json); }};
}

}  // namespace plughost::cli
