// The 32-byte header of every bus message, read and written in one place: the bus reads its
// frame length and route from it, the node runtime builds and parses whole messages with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/byte_order.h"

namespace msgfmt {

inline constexpr uint32_t kHeaderLength = 32;

// Field offsets inside the header; all values are little-endian.
inline constexpr size_t kOffTotalLength = 0;         // 4 bytes
inline constexpr size_t kOffHeaderLength = 4;        // 2
inline constexpr size_t kOffKind = 6;                // 1
inline constexpr size_t kOffAttribute = 7;           // 1
inline constexpr size_t kOffReturnLength = 8;        // 2
inline constexpr size_t kOffReturnOffset = 10;       // 2
inline constexpr size_t kOffDestLength = 12;         // 2
inline constexpr size_t kOffDestOffset = 14;         // 2
inline constexpr size_t kOffStep = 16;               // 2
inline constexpr size_t kOffCode = 18;               // 4, not aligned
inline constexpr size_t kOffParmCount = 22;          // 2
inline constexpr size_t kOffParmLengthsOffset = 24;  // 2
inline constexpr size_t kOffParmDataOffset = 26;     // 2
inline constexpr size_t kOffSequence = 28;           // 4

// Message kinds; bit 0 set marks a reply.
inline constexpr uint8_t kKindRequest = 0;
inline constexpr uint8_t kKindReply = 1;
inline constexpr uint8_t kKindAuthRequest = 2;
inline constexpr uint8_t kKindAuthReply = 3;
inline constexpr uint8_t kKindAuthRequest2 = 4;
inline constexpr uint8_t kKindAuthReply2 = 5;
inline constexpr bool IsReplyKind(uint8_t kind) {
  return (kind & 1) != 0;
}

// The header's fields as numbers. Nothing here is checked: a decoded header says what the
// bytes say, and whoever trusts a field bounds it first.
struct MessageHeader {
  uint32_t totalLength = 0;
  uint16_t headerLength = kHeaderLength;
  uint8_t kind = 0;
  uint8_t attribute = 0;
  uint16_t returnLength = 0;  // with the terminating zero
  uint16_t returnOffset = 0;
  uint16_t destLength = 0;  // with the terminating zero
  uint16_t destOffset = 0;
  uint16_t step = 0;
  uint32_t code = 0;
  uint16_t parmCount = 0;
  uint16_t parmLengthsOffset = 0;
  uint16_t parmDataOffset = 0;
  uint32_t sequence = 0;
};

// The total length alone: the frame of a message on a byte stream.
inline uint32_t DecodeTotalLength(const uint8_t* m) {
  return plat::LoadLe32(m + kOffTotalLength);
}

// Reads the first kHeaderLength bytes of m.
inline MessageHeader DecodeHeader(const uint8_t* m) {
  MessageHeader h;
  h.totalLength = plat::LoadLe32(m + kOffTotalLength);
  h.headerLength = plat::LoadLe16(m + kOffHeaderLength);
  h.kind = m[kOffKind];
  h.attribute = m[kOffAttribute];
  h.returnLength = plat::LoadLe16(m + kOffReturnLength);
  h.returnOffset = plat::LoadLe16(m + kOffReturnOffset);
  h.destLength = plat::LoadLe16(m + kOffDestLength);
  h.destOffset = plat::LoadLe16(m + kOffDestOffset);
  h.step = plat::LoadLe16(m + kOffStep);
  h.code = plat::LoadLe32(m + kOffCode);
  h.parmCount = plat::LoadLe16(m + kOffParmCount);
  h.parmLengthsOffset = plat::LoadLe16(m + kOffParmLengthsOffset);
  h.parmDataOffset = plat::LoadLe16(m + kOffParmDataOffset);
  h.sequence = plat::LoadLe32(m + kOffSequence);
  return h;
}

// Writes all kHeaderLength bytes of m.
inline void EncodeHeader(const MessageHeader& h, uint8_t* m) {
  plat::StoreLe32(m + kOffTotalLength, h.totalLength);
  plat::StoreLe16(m + kOffHeaderLength, h.headerLength);
  m[kOffKind] = h.kind;
  m[kOffAttribute] = h.attribute;
  plat::StoreLe16(m + kOffReturnLength, h.returnLength);
  plat::StoreLe16(m + kOffReturnOffset, h.returnOffset);
  plat::StoreLe16(m + kOffDestLength, h.destLength);
  plat::StoreLe16(m + kOffDestOffset, h.destOffset);
  plat::StoreLe16(m + kOffStep, h.step);
  plat::StoreLe32(m + kOffCode, h.code);
  plat::StoreLe16(m + kOffParmCount, h.parmCount);
  plat::StoreLe16(m + kOffParmLengthsOffset, h.parmLengthsOffset);
  plat::StoreLe16(m + kOffParmDataOffset, h.parmDataOffset);
  plat::StoreLe32(m + kOffSequence, h.sequence);
}

// The layout every message built here has: the return address right after the header, the
// destination after it, then the length table and the parameter bytes. False when a field
// would not fit its 16 or 32 bits; the caller then builds nothing.
inline bool LayOutHeader(uint64_t returnLength, uint64_t destLength, uint64_t parmCount,
                         uint64_t parmBytes, MessageHeader* h) {
  const uint64_t lengthsOffset = kHeaderLength + returnLength + destLength;
  const uint64_t dataOffset = lengthsOffset + 4 * parmCount;
  const uint64_t total = dataOffset + parmBytes;
  if (returnLength == 0 || destLength == 0 || dataOffset > 0xFFFF || parmCount > 0xFFFF ||
      total > 0xFFFFFFFFull) {
    return false;
  }
  h->totalLength = static_cast<uint32_t>(total);
  h->headerLength = kHeaderLength;
  h->returnLength = static_cast<uint16_t>(returnLength);
  h->returnOffset = kHeaderLength;
  h->destLength = static_cast<uint16_t>(destLength);
  h->destOffset = static_cast<uint16_t>(kHeaderLength + returnLength);
  h->parmCount = static_cast<uint16_t>(parmCount);
  h->parmLengthsOffset = static_cast<uint16_t>(lengthsOffset);
  h->parmDataOffset = static_cast<uint16_t>(dataOffset);
  return true;
}

// Writes the two addresses where h places them; each has h's length, its zero included.
inline void EncodeAddresses(const MessageHeader& h, const char* returnAddress,
                            const char* destination, uint8_t* m) {
  std::memcpy(m + h.returnOffset, returnAddress, h.returnLength);
  std::memcpy(m + h.destOffset, destination, h.destLength);
}

// Where an address of `length` bytes (its terminating zero included) at `offset` must be for
// a message of `total` bytes: inside it, ending in its first zero at its stated length, so
// that the text read as a C string is exactly the stated bytes.
inline bool AddressFits(const uint8_t* m, uint32_t total, uint16_t offset, uint16_t length) {
  if (length == 0 || offset < kHeaderLength) return false;
  if (static_cast<uint32_t>(offset) + length > total) return false;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (m[offset + i] == 0) return false;
  }
  return m[offset + length - 1] == 0;
}

}  // namespace msgfmt
