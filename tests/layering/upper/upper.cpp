// The last layer: it may include the first.
#include "upper/upper.h"

#include "lower/lower.h"

int UpperValue() {
  return LowerValue() + 2;
}
