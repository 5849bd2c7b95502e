// The row engine, written once for any lane type. Included only by the files
// that build it for one instruction set (convolution.cpp, convolution_avx2.cpp,
// convolution_avx512.cpp); everything here has internal linkage, so no
// function built for a wider instruction set can stand in for another.
//
// The columns are taken in strips of at most kStrip. For each strip the rows
// of the copy that the kernel reaches are converted once to three planes of
// floats (red, green, blue) in a ring of N rows, the wrap-around already
// applied, so the neighbours of kLanes adjacent pixels are kLanes adjacent
// floats. Every lane then runs the definition's sequence: for a outer and b
// inner, s = channel * c + s, fused, then v = s * r + bias, fused.
//
// A lane type V gives: kLanes, kGroup (vectors in flight), F, zero(),
// splat(), load(), fma(a, b, c) = a * b + c fused, convert() (kLanes pixels
// to three planes) and store() (count <= kLanes finished pixels, alpha from
// the copy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters/convolution/convolution.h"

namespace convolution {
namespace {

// Columns per pass over the rows: the ring of a 5 x 5 kernel stays within
// the first-level cache.
constexpr int32_t kStrip = 256;

// Rows fetched ahead of the one being filtered.
constexpr int32_t kAhead = 4;

inline int32_t wrap(int64_t i, int32_t n) {
  const int64_t m = i % n;
  return static_cast<int32_t>(m < 0 ? m + n : m);
}

inline int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

// One pixel's red, green and blue into the planes.
inline void convert_pixel(const uint8_t* pixel, float* r, float* g, float* b) {
  *r = pixel[1];
  *g = pixel[2];
  *b = pixel[3];
}

// Copy row y, columns first .. first + count - 1 taken modulo the width, into
// planes r, g, b (each `span` floats apart).
template <class V>
void convert_row(const Job& job, int32_t y, int32_t first, int32_t count, float* planes, int span) {
  const uint8_t* row = job.copy + static_cast<size_t>(y) * static_cast<size_t>(job.width) * 4;
  float* r = planes;
  float* g = planes + span;
  float* b = planes + 2 * span;
  int32_t j = 0;
  for (; j < count && first + j < 0; ++j) {
    convert_pixel(row + static_cast<size_t>(wrap(first + j, job.width)) * 4, r + j, g + j, b + j);
  }
  const int32_t inside = smaller(count, job.width - first);
  for (; j + V::kLanes <= inside; j += V::kLanes) {
    V::convert(row + static_cast<size_t>(first + j) * 4, r + j, g + j, b + j);
  }
  for (; j < count; ++j) {
    convert_pixel(row + static_cast<size_t>(wrap(first + j, job.width)) * 4, r + j, g + j, b + j);
  }
}

template <class V, int N>
void convolve_columns(const Job& job, int32_t first, int32_t last) {
  using F = typename V::F;
  constexpr int h = N / 2;
  // Room for the strip, its halo, and the lanes of a last group that pass
  // the strip's end (computed, never stored); whole cache lines per plane.
  constexpr int kGroup = V::kGroup;
  constexpr int kSpan = (kStrip + N - 1 + kGroup * V::kLanes + 15) / 16 * 16;
  // N rows in use and one being converted: a row is converted one row ahead
  // of its first use, so its stores have left the store buffer when the
  // kernel's overlapping loads come.
  alignas(64) float planes[N + 1][3][kSpan];
  std::memset(planes, 0, sizeof planes);

  F c[N * N];
  for (int i = 0; i < N * N; ++i) c[i] = V::splat(job.coefficients[i]);
  const F reciprocal = V::splat(job.reciprocal);
  const F bias = V::splat(job.bias);
  const size_t stride = static_cast<size_t>(job.width) * 4;

  for (int32_t x0 = first; x0 < last; x0 += kStrip) {
    const int32_t w = smaller(kStrip, last - x0);
    // ring[b] holds the copy row that offset b - h reaches from the current
    // row; ring[N] is the next row's newcomer.
    float* ring[N + 1];
    for (int b = 0; b <= N; ++b) ring[b] = &planes[b][0][0];
    for (int b = 0; b < N; ++b) convert_row<V>(job, wrap(b - h, job.height), x0 - h, w + 2 * h, ring[b], kSpan);
    int32_t incoming = wrap(N - h, job.height);

    for (int32_t y = 0; y < job.height; ++y) {
      // The rows of a strip are a page or more apart, too far for the
      // hardware to see the stream: fetch a few rows ahead.
      if (y + kAhead < job.height) {
        const size_t ahead = static_cast<size_t>(y + kAhead) * stride + static_cast<size_t>(x0) * 4;
        for (int32_t i = 0; i < w * 4; i += 64) {
          __builtin_prefetch(job.copy + ahead + i, 0);
          __builtin_prefetch(job.image + ahead + i, 1);
        }
      }
      const size_t offset = static_cast<size_t>(y) * stride + static_cast<size_t>(x0) * 4;
      uint8_t* out = job.image + offset;
      const uint8_t* own = job.copy + offset;
      // kGroup vectors at a time: their independent sums hide the latency of
      // each lane's chain of N * N dependent multiply-adds.
      for (int32_t x = 0; x < w; x += kGroup * V::kLanes) {
        F s[kGroup][3];
#pragma GCC unroll 4
        for (int g = 0; g < kGroup; ++g) s[g][0] = s[g][1] = s[g][2] = V::zero();
#pragma GCC unroll 5
        for (int a = 0; a < N; ++a) {
#pragma GCC unroll 5
          for (int b = 0; b < N; ++b) {
            const F k = c[a * N + b];
            const float* p = ring[b] + x + a;
#pragma GCC unroll 4
            for (int g = 0; g < kGroup; ++g) {
              const float* q = p + g * V::kLanes;
              s[g][0] = V::fma(V::load(q), k, s[g][0]);
              s[g][1] = V::fma(V::load(q + kSpan), k, s[g][1]);
              s[g][2] = V::fma(V::load(q + 2 * kSpan), k, s[g][2]);
            }
          }
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroup; ++g) {
          const int32_t at = x + g * V::kLanes;
          if (at >= w) break;
          V::store(out + static_cast<size_t>(at) * 4, own + static_cast<size_t>(at) * 4, s[g][0], s[g][1], s[g][2],
                   reciprocal, bias, smaller(V::kLanes, w - at));
        }
      }

      if (y + 1 == job.height) break;
      convert_row<V>(job, incoming, x0 - h, w + 2 * h, ring[N], kSpan);
      incoming = incoming + 1 == job.height ? 0 : incoming + 1;
      float* oldest = ring[0];
      for (int b = 0; b < N; ++b) ring[b] = ring[b + 1];
      ring[N] = oldest;
    }
  }
}

template <class V>
void convolve_any(const Job& job, int32_t first, int32_t last) {
  if (job.size == 5) {
    convolve_columns<V, 5>(job, first, last);
  } else {
    convolve_columns<V, 3>(job, first, last);
  }
}

}  // namespace
}  // namespace convolution
