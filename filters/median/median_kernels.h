// The median's engines: what they are given, the memory they need, and the
// table of them for each instruction set.
//
// An engine filters one band of the rectangle: every pixel of the band gets,
// per colour channel, the median over its L x L window of the image copy,
// wrapping around the image's edges, and alpha from its own pixel of the copy.
// Inside a band the pixels may be computed in any order: results are read from
// the copy only, and no call leaves the engine before the band is done.
//
// Two engines give the same bytes: a sorting network on vectors for small L,
// and a sliding histogram per channel, constant in time per pixel, for the
// rest. Each is built once per instruction set (median_plain.cpp,
// median_avx2.cpp, median_avx512.cpp) from median_engines.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace median {

inline constexpr int32_t kMinSize = 1;
inline constexpr int32_t kMaxSize = 100;
// Up to this L the network is used; beyond it the histogram is faster.
inline constexpr int32_t kLargestNetwork = 7;

struct Job {
  const uint8_t* copy;  // the image copy, width x height pixels, rows without gaps
  uint8_t* image;       // the host's pixels, same layout; only the band is written
  int32_t width;
  int32_t height;
  int32_t size;         // L, kMinSize..kMaxSize (kLargestNetwork at most for the network)
  uint8_t* scratch;     // the engine's working memory, cleared, scratch_bytes() long
  bool streaming;       // write the results past the caches (an image far larger than they are)
};

// Images above this many bytes are written with streaming stores: their
// results would only push the copy out of the caches.
inline constexpr uint64_t kStreamingBytes = uint64_t{8} << 20;

// Columns [left, right) and rows [top, bottom), inside the image.
struct Band {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

using Engine = void (*)(const Job& job, const Band& band);

struct Engines {
  Engine network;
  Engine histogram;
  const char* name;
};

// The widest vector any build uses; lines and blocks are padded and aligned
// to it.
inline constexpr size_t kVectorAlign = 64;

// The network works on strips of at most this many columns, keeping 2 L lines
// of the strip (the rows of the window and the sorted columns).
inline constexpr int32_t kNetworkStrip = 1024;
// The histogram works on stripes of at most this many columns, keeping one
// column histogram per window column of the stripe.
inline constexpr int32_t kHistogramStripe = 256;

// Bytes per column histogram of one channel: 16 coarse and 256 fine counts.
inline constexpr size_t kChannelHistogramBytes = (16 + 256) * sizeof(uint16_t);

inline constexpr size_t round_up(size_t bytes) { return (bytes + kVectorAlign - 1) / kVectorAlign * kVectorAlign; }

// One line of the network: the strip and the window's reach, and room for a
// whole vector past its end.
inline constexpr size_t network_line_bytes(int32_t size) {
  return round_up((static_cast<size_t>(kNetworkStrip) + static_cast<size_t>(size) - 1) * 4 + kVectorAlign);
}

inline constexpr size_t network_scratch_bytes(int32_t size) {
  return kVectorAlign + 2 * static_cast<size_t>(size) * network_line_bytes(size);
}

inline constexpr size_t histogram_scratch_bytes(int32_t size) {
  const size_t positions = static_cast<size_t>(kHistogramStripe) + static_cast<size_t>(size) - 1;
  return kVectorAlign + 3 * positions * kChannelHistogramBytes + round_up(positions * sizeof(int32_t));
}

// The engine the plug-in uses for L, and the memory it needs.
inline Engine engine_for(const Engines& engines, int32_t size) {
  return size <= kLargestNetwork ? engines.network : engines.histogram;
}
inline size_t scratch_bytes(int32_t size) {
  return size <= kLargestNetwork ? network_scratch_bytes(size) : histogram_scratch_bytes(size);
}

// Pixels are bytes A, R, G, B; the colour channels follow alpha.
inline constexpr int kAlphaByte = 0;
inline constexpr int kFirstColourByte = 1;

// The builds of the engines. Each vector build is null where this processor
// (or this compiler's target) cannot run it.
const Engines& plain_engines();
const Engines* avx2_engines();
const Engines* avx512_engines();

// The fastest build this processor runs, chosen once.
const Engines& best_engines();

namespace builds {
// Defined by median_plain.cpp, median_avx2.cpp and median_avx512.cpp; reached
// only through the functions above, which check the processor first.
extern const Engines kPlain;
extern const Engines kAvx2;
extern const Engines kAvx512;
}  // namespace builds

}  // namespace median
