// The median's engines: what they are given, the memory they need, and the
// table of them for each instruction set.
//
// An engine filters one band of the rectangle: every pixel of the band gets,
// per colour channel, the median over its L x L window of the image as it was
// before the first band, wrapping around the image's edges, and alpha from its
// own pixel. Inside a band the pixels may be computed in any order: results
// never feed one another, and no call leaves the engine before the band is
// done.
//
// Two engines give the same bytes: a sorting network on vectors for small L,
// which works on the image in place, and a sliding histogram per channel,
// constant in time per pixel, which reads a copy of the whole image. Each is built once per instruction set
// (median_plain.cpp, median_avx2.cpp, median_avx512.cpp) from median_engines.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace median {

inline constexpr int32_t kMinSize = 1;
inline constexpr int32_t kMaxSize = 100;
// Up to this L the network is used; beyond it the histogram is faster.
inline constexpr int32_t kLargestNetwork = 7;

struct Job {
  // The image copy, width x height pixels, rows without gaps; working in
  // place, neither read nor written.
  uint8_t* copy;
  uint8_t* image;  // the host's pixels, same layout; only the band is written
  int32_t width;
  int32_t height;
  int32_t size;      // L, kMinSize..kMaxSize (kLargestNetwork at most for the network)
  uint8_t* scratch;  // the engine's working memory, cleared, scratch_bytes() long, the same for every band
  // The network reads the image itself (works_in_place()): the bands of one
  // rectangle are then filtered left to right, and columns written_from up to
  // the band's left were written by the bands before it, over the same rows.
  bool in_place;
  int32_t written_from;
};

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

// The network works on strips of at most this many columns, keeping the
// image row that enters the window and, for each of the L rows of the window,
// its L sorted ranks.
inline constexpr int32_t kNetworkStrip = 512;
// The histogram works on stripes of at most this many columns, keeping one
// column histogram per window column of the stripe.
inline constexpr int32_t kHistogramStripe = 256;

// Bytes per column histogram of one channel: 16 coarse and 256 fine counts.
inline constexpr size_t kChannelHistogramBytes = (16 + 256) * sizeof(uint16_t);

inline constexpr size_t round_up(size_t bytes) { return (bytes + kVectorAlign - 1) / kVectorAlign * kVectorAlign; }

// The network's entering row: the strip, and room for two whole vectors past
// its end (the last vector of windows reads on into the next); and one line of
// ranks, with room for one.
inline constexpr size_t network_line_bytes() {
  return round_up(static_cast<size_t>(kNetworkStrip) * 4 + 2 * kVectorAlign);
}
inline constexpr size_t network_ranks_bytes() {
  return round_up(static_cast<size_t>(kNetworkStrip) * 4 + kVectorAlign);
}

// The 3 x 3 window takes two output rows a step, any other one.
inline constexpr int32_t network_rows_per_step(int32_t size) { return size == 3 ? 2 : 1; }

// Working in place, the originals the network keeps: the image's first L/2
// rows, and of every row L/2 columns at its start and L/2 more.
inline constexpr size_t network_kept_bytes(int32_t size, int32_t width, int32_t height) {
  const auto reach = static_cast<size_t>(size / 2);
  return round_up(reach * (static_cast<size_t>(width) + 2 * static_cast<size_t>(height)) * 4);
}

// The entering row, the sorted rows of the image rows one step reads, and the
// originals kept.
inline constexpr size_t network_scratch_bytes(int32_t size, int32_t width, int32_t height) {
  const auto rows = static_cast<size_t>(size + network_rows_per_step(size) - 1);
  return kVectorAlign + network_line_bytes() + rows * static_cast<size_t>(size) * network_ranks_bytes() +
         network_kept_bytes(size, width, height);
}

inline constexpr size_t histogram_scratch_bytes(int32_t size) {
  const size_t positions = static_cast<size_t>(kHistogramStripe) + static_cast<size_t>(size) - 1;
  return kVectorAlign + 3 * positions * kChannelHistogramBytes + round_up(positions * sizeof(int32_t));
}

// The engine the plug-in uses for L, and the memory it needs.
inline Engine engine_for(const Engines& engines, int32_t size) {
  return size <= kLargestNetwork ? engines.network : engines.histogram;
}
inline size_t scratch_bytes(int32_t size, int32_t width, int32_t height) {
  return size <= kLargestNetwork ? network_scratch_bytes(size, width, height) : histogram_scratch_bytes(size);
}

// Whether the engine for L works on the image in place, reading the copy only
// for what it overwrote: the network, on an image at least one window wide
// and high, so that no window wraps around the image more than once.
inline bool works_in_place(int32_t size, int32_t width, int32_t height) {
  return size <= kLargestNetwork && width >= size && height >= size;
}

// Pixels are bytes A, R, G, B; the colour channels follow alpha.
inline constexpr int kAlphaByte = 0;
inline constexpr int kFirstColourByte = 1;

// The builds of the engines. Each vector build is null where the granted
// level (frame/cpu.h) or this compiler's target does not allow it.
const Engines& plain_engines();
const Engines* avx2_engines();
const Engines* avx512_engines();

// The fastest build the granted level allows.
const Engines& best_engines();

namespace builds {
// Defined by median_plain.cpp, median_avx2.cpp and median_avx512.cpp; reached
// only through the functions above, which check the processor first.
extern const Engines kPlain;
extern const Engines kAvx2;
extern const Engines kAvx512;
}  // namespace builds

}  // namespace median
