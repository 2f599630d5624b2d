// A program of the last layer, which may use the test support too.
#include "support/support.h"
#include "upper/upper.h"

int main() {
  return UpperValue() + SupportValue() == 5 ? 0 : 1;
}
