// Compiled for a 32-bit target only: the static_asserts of the record headers
// then check the sizes and offsets the records have on the original platform.
#include "frame/records.h"

static_assert(sizeof(void*) == 4, "compile this check with -m32");
