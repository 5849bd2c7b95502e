// The processor levels a test compares kernels at: the kernels of every level
// this machine runs are compared; one it lacks is never passed over in
// silence. The test ends as skipped, naming what was not compared, after the
// comparisons it could make have passed.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "frame/cpu.h"

namespace support {

// Whether this machine runs `level` (the grant of a test binary is all the
// machine has, whatever PLUGHOST_CPU says: the kernels are called directly).
inline bool machine_runs(frame::CpuLevel level) { return frame::machine_cpu_level() >= level; }

// The note for a family whose fastest kernel needs `fastest`, or none when the
// machine runs it.
inline std::optional<std::string> kernels_not_compared(frame::CpuLevel fastest, const std::string& family) {
  if (machine_runs(fastest)) return std::nullopt;
  std::string missing;
  for (int level = static_cast<int>(frame::machine_cpu_level()) + 1; level <= static_cast<int>(fastest); ++level) {
    if (!missing.empty()) missing += " and ";
    missing += std::string(frame::cpu_level_name(static_cast<frame::CpuLevel>(level)));
  }
  return family + ": the " + missing + " kernels were not compared, this processor lacks them (it runs " +
         std::string(frame::cpu_level_name(frame::machine_cpu_level())) + ")";
}

}  // namespace support

// At the end of a test that compared every kernel the machine runs.
#define SKIP_KERNELS_THIS_MACHINE_LACKS(fastest, family)                                          \
  do {                                                                                            \
    if (const std::optional<std::string> note = support::kernels_not_compared(fastest, family)) { \
      GTEST_SKIP() << *note;                                                                      \
    }                                                                                             \
  } while (false)
