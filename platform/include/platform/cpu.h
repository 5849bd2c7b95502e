// Processor levels as the exec base publishes them: the one probe of what
// this machine runs, and the AttnFlags that grant a program a level.
//
// A level is a set of instructions the fast paths are written for: plain (the
// baseline build of the target, SSE2 on x86-64), avx2 (AVX2 with FMA) and
// avx512 (AVX-512F with BW, and everything of avx2). The platform tells a
// program what it may use in the exec base's AttnFlags: the machine's
// features, narrowed by the host (--cpu, PLUGHOST_CPU).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/exec.h"

namespace platform {

enum class CpuLevel : uint8_t { kPlain = 0, kAvx2 = 1, kAvx512 = 2 };

inline constexpr std::string_view kCpuLevelNames[] = {"plain", "avx2", "avx512"};

constexpr std::string_view cpu_level_name(CpuLevel level) { return kCpuLevelNames[static_cast<int>(level)]; }

constexpr std::optional<CpuLevel> parse_cpu_level(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    if (kCpuLevelNames[i] == text) return static_cast<CpuLevel>(i);
  }
  return std::nullopt;
}

// The highest level this processor runs, probed once.
inline CpuLevel machine_cpu_level() {
  static const CpuLevel level = [] {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return CpuLevel::kPlain;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw")) return CpuLevel::kAvx2;
    return CpuLevel::kAvx512;
#else
    return CpuLevel::kPlain;
#endif
  }();
  return level;
}

// The exec base's AttnFlags of a level, and the level they grant.
constexpr UWORD attn_flags(CpuLevel level) {
  switch (level) {
    case CpuLevel::kAvx512:
      return AFF_AVX2 | AFF_AVX512;
    case CpuLevel::kAvx2:
      return AFF_AVX2;
    case CpuLevel::kPlain:
      break;
  }
  return 0;
}
constexpr CpuLevel granted_level(UWORD flags) {
  if ((flags & AFF_AVX2) == 0) return CpuLevel::kPlain;
  return (flags & AFF_AVX512) != 0 ? CpuLevel::kAvx512 : CpuLevel::kAvx2;
}

constexpr CpuLevel lower(CpuLevel a, CpuLevel b) { return a < b ? a : b; }

}  // namespace platform
