// Fuzz target for packed text: decoding any bytes stops at the NUL, conversions never write
// past the buffer they are given, and what decodes encodes back to the same units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/code_page_conversion.h"
#include "text/packed_unicode.h"
#include "text/str.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Up to the first NUL, in an exactly sized heap copy with its NUL.
  size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::vector<char> text(data, data + length);
  text.push_back(0);

  UnicodeStr packed(text.data(), 1);
  int units = packed.decodeToWide(nullptr, 0);
  std::vector<char16_t> wide(static_cast<size_t>(units));
  if (packed.decodeToWide(wide.data(), units) != units || wide.back() != 0) __builtin_trap();
  std::vector<char16_t> shortWide(static_cast<size_t>(units / 2));
  packed.decodeToWide(shortWide.data(), static_cast<int>(shortWide.size()));

  // The decoded units, packed again, decode to themselves.
  std::string repacked;
  for (size_t i = 0; i + 1 < wide.size(); ++i) {
    unsigned char bytes[kMaxPackedUnitBytes];
    repacked.append(reinterpret_cast<char*>(bytes), PackUnit(wide[i], bytes));
  }
  UnicodeStr again(repacked.c_str(), 1);
  std::vector<char16_t> wideAgain(static_cast<size_t>(units));
  if (again.decodeToWide(wideAgain.data(), units) != units || wideAgain != wide) __builtin_trap();

  // Conversions to the local code page into buffers of every size up to the need.
  int need = packedToLocal(text.data(), nullptr, 0, '*', nullptr);
  for (int room = 0; room <= need; room += 1 + need / 8) {
    std::vector<char> out(static_cast<size_t>(room));
    if (packedToLocal(text.data(), room ? out.data() : nullptr, room, '*', nullptr) != need)
      __builtin_trap();
  }
  // The same bytes as local text: packed and back gives them again unless some had to go.
  int usedDefault = 0;
  int packedNeed = localToPacked(text.data(), nullptr, 0, '*', nullptr);
  std::vector<char> packedOut(static_cast<size_t>(packedNeed));
  localToPacked(text.data(), packedOut.data(), packedNeed, '*', &usedDefault);
  int localNeed = packedToLocal(packedOut.data(), nullptr, 0, '*', nullptr);
  std::vector<char> localOut(static_cast<size_t>(localNeed));
  int backDefault = 0;
  packedToLocal(packedOut.data(), localOut.data(), localNeed, '*', &backDefault);
  if (!usedDefault && !backDefault && std::strcmp(localOut.data(), text.data()) != 0)
    __builtin_trap();
  return 0;
}
