// Escaping of object names into file names; the hash keeps shortened names distinct.
#include "platform/object_name.h"

#include <cstdint>

#include "platform/runtime.h"

namespace plat {
namespace {

constexpr size_t kHashLength = 17;  // '~' and 16 hex digits

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

bool KeptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string ObjectFileName(std::string_view name, size_t maxLength) {
  static const char kHex[] = "0123456789ABCDEF";
  if (maxLength < 24) maxLength = 24;
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    if (KeptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.empty()) out = "%";
  if (out.size() <= maxLength) return out;
  size_t keep = maxLength - kHashLength;
  // Never cut an escape in half, so the kept part still reads as the name's beginning.
  if (keep >= 1 && out[keep - 1] == '%') keep -= 1;
  if (keep >= 2 && out[keep - 2] == '%') keep -= 2;
  out.resize(keep);
  uint64_t hash = Fnv1a64(name);
  out += '~';
  for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 15];
  return out;
}

std::string ObjectPath(const char* subdir, std::string_view name, size_t maxLength) {
  std::string dir = RuntimeSubdir(subdir);
  if (dir.empty()) return dir;
  return dir + "/" + ObjectFileName(name, maxLength);
}

}  // namespace plat
