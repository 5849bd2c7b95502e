// The choice of the randomize's row for the granted processor level.
#include "randomize.h"
#include "frame/cpu.h"

RandomizeRow randomize_row_kernel() {
#if defined(PLUGHOST_ISA_BUILDS)
  if (frame::can_use_avx2()) return randomize_row_avx2;
#endif
  return randomize_row;
}
