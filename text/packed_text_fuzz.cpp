// Fuzz target for packed text: decoding any bytes stops at the NUL, conversions never write
// past the buffer they are given, what decodes encodes back to the same units, and local text
// is stable after one trip through packed text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "text/code_page_conversion.h"
#include "text/packed_unicode.h"
#include "text/str.h"

namespace {

// Local text packed and converted back, each step into a buffer of exactly the measured size;
// usedDefault tells whether either step had to replace a character.
std::string LocalRoundTrip(const char* local, int* usedDefault) {
  int packedNeed = localToPacked(local, nullptr, 0, '*', nullptr);
  std::vector<char> packed(static_cast<size_t>(packedNeed));
  int packDefault = 0;
  if (localToPacked(local, packed.data(), packedNeed, '*', &packDefault) != packedNeed ||
      packed.back() != 0)
    __builtin_trap();
  int localNeed = packedToLocal(packed.data(), nullptr, 0, '*', nullptr);
  std::vector<char> back(static_cast<size_t>(localNeed));
  int backDefault = 0;
  if (packedToLocal(packed.data(), back.data(), localNeed, '*', &backDefault) != localNeed ||
      back.back() != 0)
    __builtin_trap();
  *usedDefault = packDefault || backDefault;
  return std::string(back.data());
}

}  // namespace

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
  // The same bytes as local text, packed and back. A double-byte page may map a pair to a
  // character whose own mapping is another pair, so the first trip may change the text; the
  // second must not, unless some character had to be replaced by the default.
  int usedDefault = 0;
  std::string once = LocalRoundTrip(text.data(), &usedDefault);
  int onceAgainDefault = 0;
  std::string twice = LocalRoundTrip(once.c_str(), &onceAgainDefault);
  if (!usedDefault && !onceAgainDefault && twice != once) __builtin_trap();
  return 0;
}
