// The first layer: it may include only its own headers.
#include "lower/lower.h"

#ifdef PROBE_INCLUDE_UPPER
#include "upper/upper.h"
#endif

int LowerValue() {
  return 1;
}
