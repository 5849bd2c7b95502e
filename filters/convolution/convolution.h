// The convolution engine of kernel5 and kernel3: every pixel of the image
// recomputed from a copy, each colour channel the kernel-weighted sum of its
// N x N neighbourhood, neighbours beyond an edge wrapping to the opposite
// edge. Coefficient a * N + b weights the neighbour at horizontal offset
// a - h and vertical offset b - h (h = N / 2), so the grid as the panel shows
// it is applied mirrored about its main diagonal.
//
// All arithmetic is single precision and fused: s = channel * c + s for every
// neighbour, a outer and b inner, then v = s * r + bias, where r is the
// reciprocal of the factor. v is clamped to 0..255 (a NaN gives 0) and
// truncated. Every kernel below gives the same bytes as the reference loop: the
// vector ones run this very sequence in every lane.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace convolution {

constexpr int kMaxSize = 5;

// The work of one call: the copy to read, the image to write, the kernel.
struct Job {
  const uint8_t* copy = nullptr;  // width x height pixels, A R G B
  uint8_t* image = nullptr;       // the same size; only R, G, B and A written
  int32_t width = 0;
  int32_t height = 0;
  int size = 0;  // N: 3 or 5
  float coefficients[kMaxSize * kMaxSize] = {};
  float reciprocal = 0.0f;
  float bias = 0.0f;
};

// r = 1 / factor in single precision; a zero factor gives the infinity of its
// sign, as IEEE division does.
inline float reciprocal_of(float factor) {
  if (factor == 0.0f) return std::copysign(INFINITY, factor);
  return 1.0f / factor;
}

// Clamp, NaN included, and truncation toward zero.
inline uint8_t to_channel(float v) {
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  if (v != v) v = 0.0f;
  return static_cast<uint8_t>(v);
}

// The new pixels of columns [first, last) of every row. Columns are the unit
// the gauge counts, so the caller asks for the columns between two reports.
using ColumnsKernel = void (*)(const Job& job, int32_t first, int32_t last);

// The reference loop: one pixel at a time, two remainders per neighbour. The
// oracle of the tests.
void convolve_reference(const Job& job, int32_t first, int32_t last);

// The row engine: converted rows kept in a ring, contiguous neighbours, one
// pixel per lane. Scalar lanes use std::fmaf.
void convolve_scalar(const Job& job, int32_t first, int32_t last);
void convolve_avx2(const Job& job, int32_t first, int32_t last);    // AVX2 and FMA, 8 lanes
void convolve_avx512(const Job& job, int32_t first, int32_t last);  // AVX-512F, 16 lanes

// The fastest kernel the granted processor level allows (frame/cpu.h).
ColumnsKernel columns_kernel();

}  // namespace convolution
