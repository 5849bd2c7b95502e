// The physical limits a filter over the 12-megapixel image is measured
// against: one read-modify-write pass over the buffer (what an in-place
// filter cannot beat), and one copy of it into a second buffer.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/bench_image.h"
#include "bench/plugin_bench.h"

namespace {

void BM_limit_xor(benchmark::State& state) {
  bench::BenchImage& image = bench::BenchImage::get();
  // AllocVec storage holds no objects of its own, so it may be seen as words.
  auto* words = reinterpret_cast<uint32_t*>(image.work());
  constexpr size_t kWords = bench::kImageBytes / sizeof(uint32_t);
  for (auto _ : state) {
    for (size_t i = 0; i < kWords; ++i) words[i] ^= 0xFFFFFFFFu;
    benchmark::ClobberMemory();
  }
  bench::count_image_bytes(state);
}

void BM_limit_memcpy(benchmark::State& state) {
  bench::BenchImage& image = bench::BenchImage::get();
  for (auto _ : state) {
    std::memcpy(image.work(), image.original(), bench::kImageBytes);
    benchmark::ClobberMemory();
  }
  bench::count_image_bytes(state);
}

const bool registered = [] {
  bench::configure(benchmark::RegisterBenchmark("BM_limit_xor", BM_limit_xor));
  bench::configure(benchmark::RegisterBenchmark("BM_limit_memcpy", BM_limit_memcpy));
  return true;
}();

}  // namespace
