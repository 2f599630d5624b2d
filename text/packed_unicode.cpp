// Encoding and decoding of single units of the packed Unicode form.
#include "text/packed_unicode.h"

#include <cstdint>

namespace {

// Swaps the two bit pairs of the low nibble and keeps bits 4 to 6; its own inverse.
inline unsigned char SwapPairs(unsigned g) {
  return static_cast<unsigned char>(((g & 0x3) << 2) | ((g >> 2) & 0x3) | (g & 0x70));
}

}  // namespace

size_t PackedUnitSize(char16_t unit) {
  if (unit == 0) return 0;
  return unit < 0x80 ? 1 : unit < 0x4000 ? 2 : 3;
}

size_t PackUnit(char16_t unit, unsigned char* out) {
  size_t n = PackedUnitSize(unit);
  unsigned rest = unit;
  for (size_t i = 0; i < n; ++i, rest >>= 7) {
    out[i] = SwapPairs(rest & 0x7F);
    if (i + 1 < n) out[i] |= 0x80;
  }
  return n;
}

size_t UnpackUnit(const unsigned char* text, char16_t* unit) {
  uint32_t value = 0;
  for (size_t i = 0;; ++i) {
    unsigned char b = text[i];
    if (b == 0) {
      *unit = 0;
      return 0;  // the end, or a unit cut short by it
    }
    if (i < kMaxPackedUnitBytes) value |= static_cast<uint32_t>(SwapPairs(b & 0x7F)) << (7 * i);
    if ((b & 0x80) == 0) {
      *unit = static_cast<char16_t>(value);
      return i + 1;
    }
  }
}
