// Reading a 32-bit number from text, strictly.
#include "platform/parse_number.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace plat {

bool ParseU32(const char* text, uint32_t* value) {
  // strtoull would skip blanks and take a sign; neither belongs to the number.
  if (!text || !value || !std::isdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace plat
