// Encoding and bounds-checked decoding of the stored registration record and of the item.
#include "harbord/registration_record.h"

#include <cstring>

#include "platform/byte_order.h"

namespace {

// Reads the NUL-terminated text that starts at *offset, which must end before `length`.
bool ReadText(const uint8_t* data, size_t length, size_t* offset, std::string* text) {
  // Fails at or past the end, so an empty remainder is never searched; memchr looks only inside
  // [offset, length).
  if (*offset >= length) return false;
  const void* nul = std::memchr(data + *offset, 0, length - *offset);
  if (!nul) return false;
  // end indexes the NUL. The text leaves it out and the offset moves one past it: "ab\0" at offset
  // 0 gives "ab" and offset 3.
  const size_t end = static_cast<const uint8_t*>(nul) - data;
  text->assign(reinterpret_cast<const char*>(data + *offset), end - *offset);
  *offset = end + 1;
  return true;
}

void AppendText(std::vector<uint8_t>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
  out->push_back(0);
}

void AppendU32(std::vector<uint8_t>* out, uint32_t value) {
  uint8_t bytes[4];
  plat::StoreLe32(bytes, value);
  out->insert(out->end(), bytes, bytes + 4);
}

}  // namespace

bool ParseRegistrationRecord(const uint8_t* data, size_t length, RegistrationLayout layout,
                             std::vector<ServerRegistration>* out) {
  if (!data || length < 4) return false;
  const uint32_t count = plat::LoadLe32(data);
  const size_t timeSize = layout == RegistrationLayout::kOld ? 4 : 8;
  // Every entry needs its time, its key and two NULs at the least; checked before anything
  // is allocated, so a huge count in a short record costs nothing.
  const uint64_t least = 4 + uint64_t{count} * (timeSize + 8 + 2);
  // Example: count 2 in the old layout needs at least 4 + 2 × 14 = 32 bytes. After this check, the
  // time and key passes below cannot run past length.
  if (least > length) return false;

  std::vector<ServerRegistration> table(count);
  size_t offset = 4;
  for (ServerRegistration& reg : table) {
    const uint32_t low = plat::LoadLe32(data + offset);
    const uint32_t high = timeSize == 8 ? plat::LoadLe32(data + offset + 4) : 0;
    // In the old layout high is 0, so a time is 0 to 2^32 − 1. In the current one, low 2000 and
    // high 1 give 2000 + 2^32.
    reg.time = static_cast<int64_t>(uint64_t{high} << 32 | low);
    offset += timeSize;
  }
  for (ServerRegistration& reg : table) {
    std::memcpy(reg.key, data + offset, 8);
    offset += 8;
  }
  // All names come before all paths, and each text read is bounded by length.
  for (ServerRegistration& reg : table) {
    if (!ReadText(data, length, &offset, &reg.name)) return false;
  }
  for (ServerRegistration& reg : table) {
    if (!ReadText(data, length, &offset, &reg.path)) return false;
  }
  // Any byte left after the last path refuses the record, and *out is assigned only after this.
  if (offset != length) return false;
  *out = std::move(table);
  return true;
}

std::vector<uint8_t> EncodeRegistrationRecord(const std::vector<ServerRegistration>& table) {
  std::vector<uint8_t> out;
  // Each time is always written as two 32-bit words, low first, which is the layout the parser
  // reads as kCurrent.
  AppendU32(&out, static_cast<uint32_t>(table.size()));
  for (const ServerRegistration& reg : table) {
    const uint64_t time = static_cast<uint64_t>(reg.time);
    AppendU32(&out, static_cast<uint32_t>(time));
    AppendU32(&out, static_cast<uint32_t>(time >> 32));
  }
  for (const ServerRegistration& reg : table) out.insert(out.end(), reg.key, reg.key + 8);
  for (const ServerRegistration& reg : table) AppendText(&out, reg.name);
  for (const ServerRegistration& reg : table) AppendText(&out, reg.path);
  return out;
}

std::vector<uint8_t> EncodeRegistrationItem(const ServerRegistration& reg) {
  std::vector<uint8_t> out;
  // 14 is 4 bytes of time, 8 of key and the two NULs.
  out.reserve(reg.name.size() + reg.path.size() + 14);
  // Only the low 32 bits are written, so 3·2^32 + 0x01020304 travels as 0x01020304.
  AppendU32(&out, static_cast<uint32_t>(static_cast<uint64_t>(reg.time)));
  out.insert(out.end(), reg.key, reg.key + 8);
  AppendText(&out, reg.name);
  AppendText(&out, reg.path);
  return out;
}

bool ParseRegistrationItem(const uint8_t* data, size_t length, ServerRegistration* out) {
  // 14 is the shortest item, one with two empty texts.
  if (!data || length < 14) return false;
  ServerRegistration reg;
  reg.time = plat::LoadLe32(data);
  std::memcpy(reg.key, data + 4, 8);
  size_t offset = 12;
  // Both texts must end exactly at length, so padding or a missing NUL refuses the item.
  if (!ReadText(data, length, &offset, &reg.name) || !ReadText(data, length, &offset, &reg.path) ||
      offset != length) {
    return false;
  }
  *out = std::move(reg);
  return true;
}
