// plughost serve: the plug-ins' panels in a web browser.
#include <CLI/CLI.hpp>

#include "host/cli/command_line.h"
#include "host/cli/verbs.h"
#include "host/serve/memory_budget.h"
#include "host/serve/serve.h"

namespace plughost::cli {

Verb add_serve_verb(CLI::App& app, CommonOptions& common) {
  struct Options {
    serve::ServeOptions serve;
    std::string datestamp;
  };
  auto options = std::make_shared<Options>();
  serve::ServeOptions& serve_options = options->serve;
  CLI::App* serve = app.add_subcommand("serve", "Try plug-ins in a web browser: their options, with a live preview");
  serve
      ->add_option("--port", serve_options.port,
                   "Port on 127.0.0.1; 0 takes any free one (default " + std::to_string(serve::kDefaultPort) + ")")
      ->type_name("N")
      ->check(CLI::Range(0, 65535));
  serve->add_option("--image", serve_options.image, "PNG or JPEG to start with (default: the bundled photograph)")
      ->type_name("FILE");
  serve
      ->add_option(
          "--max-upload", serve_options.max_upload_mib,
          "Refuse uploaded files over MB mebibytes (default " + std::to_string(serve::kDefaultMaxUploadMiB) + ")")
      ->type_name("MB")
      ->check(CLI::Range(size_t{1}, size_t{4096}));
  serve
      ->add_option("--max-memory", serve_options.max_memory_mib,
                   "Memory budget for request bodies and images together; over it a request waits, then gets 503 "
                   "(default half of this machine's memory, " +
                       std::to_string(serve::default_memory_budget() >> 20) + ")")
      ->type_name("MB")
      ->check(CLI::Range(size_t{16}, size_t{1} << 30));
  add_max_pixels_option(serve, serve_options.max_pixels);
  serve
      ->add_option("--session-idle", serve_options.session_idle_minutes,
                   "End a browser tab's session after MINUTES without use (default 30)")
      ->type_name("MINUTES")
      ->check(CLI::Range(1, 7 * 24 * 60));
  serve
      ->add_option("--max-sessions", serve_options.max_sessions,
                   "Keep at most N tabs' sessions; a new one closes the least recently used idle one (default 16)")
      ->type_name("N")
      ->check(CLI::Range(size_t{1}, size_t{256}));
  serve
      ->add_option("--preview-size", serve_options.preview_side,
                   "Longest side of the preview; larger images are scaled (default " +
                       std::to_string(serve::kDefaultPreviewSide) + ")")
      ->type_name("N")
      ->check(CLI::Range(16, 8192));
  serve
      ->add_option("--datestamp", options->datestamp,
                   "The date and time the plug-ins see, held while it serves (default: when it starts)")
      ->type_name("D:M:T");
  add_common_options(serve, common);
  return {serve, [&common, options] {
            options->serve.plugin_dirs = common.plugin_dirs;
            options->serve.verbose = common.verbose;
            if (!options->datestamp.empty()) options->serve.clock = parse_datestamp(options->datestamp);
            return serve::run_serve(options->serve);
          }};
}

}  // namespace plughost::cli
