// The stores' CRC-32: the reflected IEEE polynomial with a register that starts at 0 and is
// never inverted, integers fed most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

class Crc32 {
 public:
  Crc32();

  // Starts a new computation.
  void Reset() { reg_ = 0; }
  void Feed(const void* data, size_t length);
  // Feeds a 32-bit value as its four bytes, most significant first.
  void FeedU32(uint32_t value);
  uint32_t Value() const { return reg_; }

  // CRC of one byte string, from a fresh register.
  uint32_t Of(const void* data, size_t length) {
    Reset();
    Feed(data, length);
    return reg_;
  }

 private:
  uint32_t table_[256];
  uint32_t reg_ = 0;
};
