// The reference loop, the row engine on one lane (the plain build), and the
// choice of kernel.
#include "convolution.h"

#include <cmath>

#include "convolution_rows.h"
#include "frame/cpu.h"

namespace convolution {

void convolve_reference(const Job& job, int32_t first, int32_t last) {
  const int n = job.size;
  const int h = n / 2;
  const int32_t w = job.width;
  const int32_t ht = job.height;
  const auto at = [&](int32_t x, int32_t y) { return static_cast<size_t>(y) * static_cast<size_t>(w) + x; };
  for (int32_t x = first; x < last; ++x) {
    for (int32_t y = 0; y < ht; ++y) {
      float sr = 0.0f;
      float sg = 0.0f;
      float sb = 0.0f;
      for (int a = 0; a < n; ++a) {
        for (int b = 0; b < n; ++b) {
          const float c = job.coefficients[a * n + b];
          const int32_t nx = ((x + a - h) % w + w) % w;
          const int32_t ny = ((y + b - h) % ht + ht) % ht;
          const uint8_t* p = job.copy + at(nx, ny) * 4;
          sr = std::fmaf(static_cast<float>(p[1]), c, sr);
          sg = std::fmaf(static_cast<float>(p[2]), c, sg);
          sb = std::fmaf(static_cast<float>(p[3]), c, sb);
        }
      }
      uint8_t* out = job.image + at(x, y) * 4;
      out[0] = job.copy[at(x, y) * 4];
      out[1] = to_channel(std::fmaf(sr, job.reciprocal, job.bias));
      out[2] = to_channel(std::fmaf(sg, job.reciprocal, job.bias));
      out[3] = to_channel(std::fmaf(sb, job.reciprocal, job.bias));
    }
  }
}

namespace {

struct ScalarLanes {
  static constexpr int kLanes = 1;
  static constexpr int kGroup = 4;
  using F = float;

  static F zero() { return 0.0f; }
  static F splat(float v) { return v; }
  static F load(const float* p) { return *p; }
  static F fma(F a, F b, F c) { return std::fmaf(a, b, c); }
  static void convert(const uint8_t* pixel, float* r, float* g, float* b) { convert_pixel(pixel, r, g, b); }
  static void pack(F sr, F sg, F sb, F reciprocal, F bias, uint8_t* out) {
    out[0] = 0;
    out[1] = to_channel(std::fmaf(sr, reciprocal, bias));
    out[2] = to_channel(std::fmaf(sg, reciprocal, bias));
    out[3] = to_channel(std::fmaf(sb, reciprocal, bias));
  }
  static void store(uint8_t* out, const uint8_t* own, F sr, F sg, F sb, F reciprocal, F bias, int /*count*/) {
    pack(sr, sg, sb, reciprocal, bias, out);
    out[0] = own[0];
  }
};

}  // namespace

void convolve_scalar(const Job& job, int32_t first, int32_t last) { convolve_any<ScalarLanes>(job, first, last); }

ColumnsKernel columns_kernel() {
#if defined(PLUGHOST_ISA_BUILDS)
  if (frame::can_use_avx512()) return convolve_avx512;
  if (frame::can_use_avx2()) return convolve_avx2;
#endif
  return convolve_scalar;
}

}  // namespace convolution
