// Table-driven CRC-32 of the stores; each instance builds its own table.
#include "stores/crc32.h"

// Builds the table for the reflected polynomial 0xEDB88320: entry i is the register after byte i
// is shifted through eight single-bit steps.
Crc32::Crc32() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table_[i] = c;
  }
}

void Crc32::Feed(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = reg_;
  // reg_ persists between calls, so data fed in several pieces gives the same value as one call
  // over all of it.
  for (size_t i = 0; i < length; ++i) c = (c >> 8) ^ table_[(c ^ p[i]) & 0xFF];
  reg_ = c;
}

void Crc32::FeedU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  Feed(bytes, 4);
}
