// The waves' row: the reference loop of its definition, and the fast one that must
// give the same bytes.
//
// Concentric waves around the rectangle's centre (cx, cy): the shorter axis is
// stretched by the aspect factor so the rings fit the rectangle, and pixel
// (c, r) takes the copy's pixel shifted diagonally by
// s = amplitude x sin(rho / L x 2pi + phi), rho its stretched distance from the
// centre. "Smear" truncates and bounds the source by W - 2 and H - 2 (the last
// column and row are never a source); "Clear" truncates and blanks a source
// outside the rectangle. Pixels move as whole 32-bit values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame/options.h"
#include "frame/records.h"

// The panel's options. A slider starts at its minimum and the radio at its
// first entry; no read leaves the range.
namespace waves {
inline constexpr CONST_STRPTR kModeEntries[] = {"Smear", "Clear", nullptr};

using frame::OptionKind;
inline constexpr frame::Option kMode{.slot = 0,
                                     .kind = OptionKind::Radio,
                                     .range = frame::entries_range(kModeEntries),
                                     .states_initial = true,
                                     .entries = kModeEntries,
                                     .title = "Mode"};
inline constexpr frame::Option kAmplitude{
    .slot = 1, .kind = OptionKind::Slider, .label = "Amplitude", .range = {1, 100}, .initial = 1, .horizontal = true};
inline constexpr frame::Option kPhase{
    .slot = 2, .kind = OptionKind::Slider, .label = "Phase", .range = {0, 360}, .initial = 0, .horizontal = true};
inline constexpr frame::Option kWavelength{
    .slot = 3, .kind = OptionKind::Slider, .label = "Wavelenght", .range = {1, 50}, .initial = 1, .horizontal = true};
inline constexpr int32_t kRealtimeSlot = 4;  // the "Realtime" check mark
inline constexpr int32_t kSlotCount = 5;
}  // namespace waves

struct WavesOptions {
  int32_t phase;  // degrees
  int32_t amplitude;
  int32_t wavelength;  // half the length of one wave
  int32_t mode;        // WavesMode
};

enum WavesMode : int32_t { kWavesSmear = 0, kWavesClear = 1 };

inline constexpr double kWavesPi = 3.141592653589793;
inline constexpr double kWavesTwoPi = 6.283185307179586;

// What one call computes once: the copy it reads (w x h pixels, rows without
// gaps), the centre, the aspect factors, phi and L.
struct WavesGeometry {
  const uint8_t* pixels;
  int32_t w;
  int32_t h;
  int32_t cx;
  int32_t cy;
  double kx;
  double ky;
  double phi;
  int32_t length;  // L
  int32_t amplitude;
  int32_t mode;
};

// A rectangle less than 2 pixels wide or high has no aspect factor (cx or cy
// is 0) and no "Smear" bound; the filter leaves it unchanged.
inline bool waves_has_geometry(int32_t w, int32_t h) { return w >= 2 && h >= 2; }

// The centre offset along an axis of n pixels: n x 0.5 truncated.
inline int32_t waves_centre(int32_t n) { return static_cast<int32_t>(static_cast<double>(n) * 0.5); }

inline WavesGeometry waves_geometry(const uint8_t* pixels, int32_t w, int32_t h, const WavesOptions& o) {
  WavesGeometry g{};
  g.pixels = pixels;
  g.w = w;
  g.h = h;
  g.cx = waves_centre(w);
  g.cy = waves_centre(h);
  g.kx = 1.0;
  g.ky = 1.0;
  if (g.cx < g.cy) g.kx = static_cast<double>(g.cy) / static_cast<double>(g.cx);
  if (g.cx > g.cy) g.ky = static_cast<double>(g.cx) / static_cast<double>(g.cy);
  g.phi = static_cast<double>(o.phase) * kWavesPi / 180.0;
  g.length = 2 * o.wavelength;
  g.amplitude = o.amplitude;
  g.mode = o.mode;
  return g;
}

// Writes the pixel of source (sx, sy) by the mode's rule.
inline void waves_pick(const WavesGeometry& g, double sx, double sy, uint8_t* out) {
  if (g.mode == kWavesSmear) {
    const auto smear = [](double v, int32_t bound) {
      if (v < 0.0) return 0;
      if (v > static_cast<double>(bound)) return bound;
      return static_cast<int32_t>(v);
    };
    const int32_t ix = smear(sx, g.w - 2);
    const int32_t iy = smear(sy, g.h - 2);
    std::memcpy(out, g.pixels + (static_cast<size_t>(iy) * g.w + ix) * kPixelBytes, kPixelBytes);
    return;
  }
  const auto ix = static_cast<int32_t>(sx);
  const auto iy = static_cast<int32_t>(sy);
  if (ix < 0 || ix >= g.w || iy < 0 || iy >= g.h) {
    std::memset(out, 0, kPixelBytes);
  } else {
    std::memcpy(out, g.pixels + (static_cast<size_t>(iy) * g.w + ix) * kPixelBytes, kPixelBytes);
  }
}

// The wave's shift at a stretched offset (dx, dy) from the centre.
inline double waves_shift(const WavesGeometry& g, double dx, double dy) {
  const double rho = std::sqrt(dx * dx + dy * dy);
  return static_cast<double>(g.amplitude) * std::sin(rho / static_cast<double>(g.length) * kWavesTwoPi + g.phi);
}

inline double waves_dx(const WavesGeometry& g, int32_t c) { return static_cast<double>(c - g.cx) * g.kx; }
inline double waves_dy(const WavesGeometry& g, int32_t r) { return static_cast<double>(r - g.cy) * g.ky; }

// The source of pixel (c, r) for the shift s: the same s on both axes.
inline void waves_write(const WavesGeometry& g, double s, double dx, double dy, uint8_t* out) {
  const double sx = (s + dx) / g.kx + static_cast<double>(g.cx);
  const double sy = (s + dy) / g.ky + static_cast<double>(g.cy);
  waves_pick(g, sx, sy, out);
}

// The reference loop: one square root and one sine per pixel.
inline void waves_row_reference(const WavesGeometry& g, int32_t r, uint8_t* row) {
  const double dy = waves_dy(g, r);
  for (int32_t c = 0; c < g.w; ++c) {
    const double dx = waves_dx(g, c);
    waves_write(g, waves_shift(g, dx, dy), dx, dy, row + static_cast<size_t>(c) * kPixelBytes);
  }
}

// The fast loop, in two steps: the shifts of a row, then the pixels.
//
// Negating dx or dy is exact, so the pixels at (cx +- d, cy +- e) have the
// same distance and the same shift: one sine serves four pixels. A row keeps
// one shift per distance d = |c - cx| from the centre column, and rows cy - e
// and cy + e share theirs.
inline int32_t waves_shift_count(int32_t w) {
  const int32_t cx = waves_centre(w);
  return (cx > w - 1 - cx ? cx : w - 1 - cx) + 1;
}

// Where a call that keeps the shifts of every row down to the centre finds
// those of row r: rows cy - e and cy + e share row e of them. They are
// computed at the rows down to the centre, before the rows below need them.
inline int32_t waves_kept_rows(int32_t h) { return waves_centre(h) + 1; }
inline int32_t waves_kept_row(const WavesGeometry& g, int32_t r) { return r <= g.cy ? g.cy - r : r - g.cy; }
inline bool waves_computes_kept_row(const WavesGeometry& g, int32_t r) { return r <= g.cy; }

inline void waves_shifts(const WavesGeometry& g, int32_t r, double* shifts) {
  const double dy = waves_dy(g, r);
  const int32_t count = waves_shift_count(g.w);
  for (int32_t d = 0; d < count; ++d) shifts[d] = waves_shift(g, static_cast<double>(d) * g.kx, dy);
}

namespace waves_detail {

// x / 1.0 is x exactly, so the axis whose factor is 1 (at least one is)
// needs no division.
template <bool DivideX, bool DivideY>
inline void row(const WavesGeometry& g, int32_t r, const double* shifts, uint8_t* out) {
  const double dy = waves_dy(g, r);
  const double cx = static_cast<double>(g.cx);
  const double sy_base = static_cast<double>(g.cy);
  for (int32_t c = 0; c < g.w; ++c) {
    const double s = shifts[c < g.cx ? g.cx - c : c - g.cx];
    const double dx = waves_dx(g, c);
    const double sx = (DivideX ? (s + dx) / g.kx : s + dx) + cx;
    const double sy = (DivideY ? (s + dy) / g.ky : s + dy) + sy_base;
    waves_pick(g, sx, sy, out + static_cast<size_t>(c) * kPixelBytes);
  }
}

}  // namespace waves_detail

// Row r from the shifts waves_shifts gave for it (or for its mirror row).
inline void waves_row(const WavesGeometry& g, int32_t r, const double* shifts, uint8_t* row) {
  if (g.kx != 1.0) {
    waves_detail::row<true, false>(g, r, shifts, row);
  } else if (g.ky != 1.0) {
    waves_detail::row<false, true>(g, r, shifts, row);
  } else {
    waves_detail::row<false, false>(g, r, shifts, row);
  }
}
