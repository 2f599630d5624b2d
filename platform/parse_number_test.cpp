// Strict 32-bit numbers: decimal and hex up to the limit, and everything around a number that
// a lenient reader would take.
#include "platform/parse_number.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseNumber, TakesWholeNumbersWithinThirtyTwoBits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"0x2A", true, 42},
      {"0X2a", true, 42},
      {"4294967295", true, 0xFFFFFFFF},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"010", true, 8},  // a leading 0 is octal, as in C
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"99999999999999999999999", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1x", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"09", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t value = 77;
    EXPECT_EQ(plat::ParseU32(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 77u) << c.text;
  }
  uint32_t value = 0;
  EXPECT_FALSE(plat::ParseU32(nullptr, &value));
  EXPECT_FALSE(plat::ParseU32("1", nullptr));
}

}  // namespace
