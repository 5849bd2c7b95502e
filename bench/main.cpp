// plughost_bench: Google Benchmark's command line, plus
//   --write_image=FILE   write the 12-megapixel bench image as PNG and exit
// which bench/peers uses to give the other tools the very same pixels.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "bench/bench_image.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  // Measured as plughost runs: without the test aids of the allocator.
  platform::set_memory_checks(false);
  constexpr std::string_view kWriteImage = "--write_image=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kWriteImage)) continue;
    try {
      bench::write_bench_image(std::string(argument.substr(kWriteImage.size())));
      return 0;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "plughost_bench: %s\n", error.what());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
