// The ripple's row: the reference loop of its definition, and the fast one that
// must give the same bytes.
//
// Pixel (c, r) of the rectangle takes the copy's pixel at index
// i = floor(s) along one axis: with "Verical" s = c + amplitude x w(r) in row
// r, with "Horizontal" s = r + amplitude x w(c) in column c. The wave w is a
// sine or a triangle (offered as "Sawtooth"); the edge rule wraps, smears or
// blanks an index outside the axis. Pixels move as whole 32-bit values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "floor_index.h"
#include "frame/options.h"
#include "frame/records.h"

// The panel's options. A slider starts at its minimum and a radio at its
// first entry; no read leaves the range.
namespace ripple {
inline constexpr CONST_STRPTR kOrientationEntries[] = {"Horizontal", "Verical", nullptr};
inline constexpr CONST_STRPTR kWaveEntries[] = {"Sawtooth", "Sine", nullptr};
inline constexpr CONST_STRPTR kEdgesEntries[] = {"Wrap", "Smear", "Blank", nullptr};

using frame::OptionKind;
inline constexpr frame::Option kPeriod{
    .slot = 0, .kind = OptionKind::Slider, .label = "Period", .range = {1, 200}, .initial = 1, .horizontal = true};
inline constexpr frame::Option kAmplitude{
    .slot = 1, .kind = OptionKind::Slider, .label = "Amplitude", .range = {1, 200}, .initial = 1, .horizontal = true};
inline constexpr frame::Option kOrientation{.slot = 2,
                                            .kind = OptionKind::Radio,
                                            .range = frame::entries_range(kOrientationEntries),
                                            .states_initial = true,
                                            .entries = kOrientationEntries,
                                            .title = "Orientation"};
inline constexpr frame::Option kWave{.slot = 3,
                                     .kind = OptionKind::Radio,
                                     .range = frame::entries_range(kWaveEntries),
                                     .states_initial = true,
                                     .entries = kWaveEntries,
                                     .title = "Wave Type"};
inline constexpr frame::Option kEdges{.slot = 4,
                                      .kind = OptionKind::Radio,
                                      .range = frame::entries_range(kEdgesEntries),
                                      .states_initial = true,
                                      .entries = kEdgesEntries,
                                      .title = "Edges"};
inline constexpr frame::Option kPhase{
    .slot = 6, .kind = OptionKind::Slider, .label = "Phase", .range = {1, 360}, .initial = 1, .horizontal = true};
inline constexpr int32_t kRealtimeSlot = 5;  // the "Realtime" check mark
inline constexpr int32_t kSlotCount = 7;
}  // namespace ripple

struct RippleOptions {
  int32_t period;
  int32_t amplitude;
  int32_t phase;
  int32_t orientation;  // RippleOrientation
  int32_t wave;         // RippleWave
  int32_t edges;        // RippleEdges
};

enum RippleOrientation : int32_t { kRippleHorizontal = 0, kRippleVertical = 1 };
enum RippleWave : int32_t { kRippleSawtooth = 0, kRippleSine = 1 };
enum RippleEdges : int32_t { kRippleWrap = 0, kRippleSmear = 1, kRippleBlank = 2 };

inline constexpr double kRippleTwoPi = 6.283185307179586;

// The copy of the rectangle the row is filtered from: w x h pixels, rows
// without gaps.
struct RippleSource {
  const uint8_t* pixels;
  int32_t w;
  int32_t h;
};

// w(u). The phase is a plain number added to u x 2pi before the division.
inline double ripple_wave(const RippleOptions& o, int32_t u) {
  if (o.wave == kRippleSine) {
    return std::sin((static_cast<double>(u) * kRippleTwoPi + static_cast<double>(o.phase)) /
                    static_cast<double>(o.period));
  }
  const int32_t k = (u + o.phase) % o.period;
  const double t = static_cast<double>(k) / static_cast<double>(o.period);
  return std::fabs(4.0 * t - 2.0) - 1.0;
}

// The wave runs along columns for "Horizontal" and along rows for "Verical";
// the displacement is along the other axis.
inline bool ripple_vertical(const RippleOptions& o) { return o.orientation == kRippleVertical; }
inline int32_t ripple_wave_length(const RippleOptions& o, int32_t w, int32_t h) { return ripple_vertical(o) ? h : w; }

// The reference loop: everything from the definition, for every pixel.
inline void ripple_row_reference(const RippleSource& src, int32_t r, const RippleOptions& o, uint8_t* row) {
  const bool vertical = ripple_vertical(o);
  const int32_t length = vertical ? src.w : src.h;
  for (int32_t c = 0; c < src.w; ++c) {
    const int32_t u = vertical ? r : c;
    const double s = static_cast<double>(vertical ? c : r) + static_cast<double>(o.amplitude) * ripple_wave(o, u);
    auto i = static_cast<int32_t>(std::floor(s));
    if (o.edges == kRippleWrap) {
      i %= length;
      if (i < 0) i += length;
    } else if (o.edges == kRippleSmear) {
      if (i < 0) i = 0;
      if (i > length - 1) i = length - 1;
    }
    uint8_t* out = row + static_cast<size_t>(c) * kPixelBytes;
    if (0 <= i && i < length) {
      const size_t at = vertical ? static_cast<size_t>(r) * src.w + i : static_cast<size_t>(i) * src.w + c;
      std::memcpy(out, src.pixels + at * kPixelBytes, kPixelBytes);
    } else {
      std::memset(out, 0, kPixelBytes);
    }
  }
}

// amplitude x w(u) for every u along the wave's axis: the wave depends on one
// coordinate, so it is computed once per row or column, not per pixel.
inline void ripple_shifts(const RippleOptions& o, int32_t count, double* shifts) {
  for (int32_t u = 0; u < count; ++u) shifts[u] = static_cast<double>(o.amplitude) * ripple_wave(o, u);
}

namespace ripple_detail {

// The edge rule on an index along an axis of `length` pixels; -1 for a blank
// pixel. An index inside the axis is the common case and needs no remainder.
template <int32_t Edges>
inline int32_t edge(int32_t i, int32_t length) {
  if (static_cast<uint32_t>(i) < static_cast<uint32_t>(length)) return i;
  if constexpr (Edges == kRippleWrap) {
    const int32_t m = i % length;
    return m < 0 ? m + length : m;
  } else if constexpr (Edges == kRippleSmear) {
    return i < 0 ? 0 : length - 1;
  } else {
    return -1;
  }
}

template <int32_t Edges>
inline void row(const RippleSource& src, int32_t r, bool vertical, const double* shifts, uint8_t* out) {
  static constexpr uint8_t kBlank[kPixelBytes] = {};
  if (vertical) {
    const double shift = shifts[r];
    const uint8_t* line = src.pixels + static_cast<size_t>(r) * src.w * kPixelBytes;
    for (int32_t c = 0; c < src.w; ++c) {
      const int32_t i = edge<Edges>(displacement::floor_index(static_cast<double>(c) + shift), src.w);
      std::memcpy(out + static_cast<size_t>(c) * kPixelBytes,
                  i < 0 ? kBlank : line + static_cast<size_t>(i) * kPixelBytes, kPixelBytes);
    }
  } else {
    const double base = static_cast<double>(r);
    for (int32_t c = 0; c < src.w; ++c) {
      const int32_t i = edge<Edges>(displacement::floor_index(base + shifts[c]), src.h);
      const size_t at = static_cast<size_t>(i) * src.w + c;
      std::memcpy(out + static_cast<size_t>(c) * kPixelBytes, i < 0 ? kBlank : src.pixels + at * kPixelBytes,
                  kPixelBytes);
    }
  }
}

}  // namespace ripple_detail

// The fast loop, from the shifts of ripple_shifts: one addition and one floor
// per pixel, the edge rule chosen once per row.
inline void ripple_row(const RippleSource& src, int32_t r, const RippleOptions& o, const double* shifts, uint8_t* row) {
  const bool vertical = ripple_vertical(o);
  switch (o.edges) {
    case kRippleWrap:
      ripple_detail::row<kRippleWrap>(src, r, vertical, shifts, row);
      break;
    case kRippleSmear:
      ripple_detail::row<kRippleSmear>(src, r, vertical, shifts, row);
      break;
    default:
      ripple_detail::row<kRippleBlank>(src, r, vertical, shifts, row);
      break;
  }
}
