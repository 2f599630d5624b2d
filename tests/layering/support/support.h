// Test support of the layering probe: for programs only.
#pragma once

#include "lower/lower.h"

inline int SupportValue() {
  return LowerValue() + 1;
}
