// Processor levels in a plug-in: the level it is granted, and the guards every
// fast kernel stands behind. The levels themselves and the machine's probe are
// the platform's (platform/cpu.h). The shell reads the exec base's AttnFlags
// at LibInit; a kernel runs only when its guard allows both the machine and
// the grant.
// Included only by files of the plain build, so that none of its inline code
// is ever compiled for a wider level.
//
// Three things are kept apart by name: the reference loop (a filter's
// definition, pixel by pixel: the oracle every path must match), the plain
// build (a family's kernels compiled for the baseline target, what the level
// plain runs) and a fast row (a kernel faster than the reference loop, in
// whichever build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/cpu.h"
#include "platform/exec.h"

namespace frame {

// The levels are the platform's (its exec base publishes them); the frame
// speaks of them by the same names.
using platform::attn_flags;
using platform::cpu_level_name;
using platform::CpuLevel;
using platform::granted_level;
using platform::kCpuLevelNames;
using platform::lower;
using platform::machine_cpu_level;
using platform::parse_cpu_level;

// What this plug-in was granted. Code that was never loaded by the platform
// (a test calling the kernels directly) may use all the machine has.
inline CpuLevel g_cpu_grant = CpuLevel::kAvx512;

// Called by the shell at LibInit, before any kernel is chosen.
inline void read_cpu_grant(const ExecBase* sys) { g_cpu_grant = granted_level(sys->AttnFlags); }

// The level the kernels may use now.
inline CpuLevel cpu_level() { return lower(machine_cpu_level(), g_cpu_grant); }

// The guards. A kernel built for a level runs only behind its guard.
inline bool can_use_avx2() { return cpu_level() >= CpuLevel::kAvx2; }
inline bool can_use_avx512() { return cpu_level() >= CpuLevel::kAvx512; }

// A row kernel of a wider level: `groups`, built for that level, does the whole
// vectors and returns how many pixels it did; `reference`, the plain build's
// loop, does the rest. Instantiated only in files of the plain build.
template <auto groups, auto reference, class... Options>
void wide_row(const uint8_t* source, uint8_t* dest, int32_t pixels, const Options&... options) {
  const int32_t done = groups(source, dest, pixels, options...);
  constexpr int32_t kPixelBytes = 4;
  reference(source + static_cast<size_t>(done) * kPixelBytes, dest + static_cast<size_t>(done) * kPixelBytes,
            pixels - done, options...);
}

}  // namespace frame
