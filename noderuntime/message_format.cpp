// Reading and checking bus messages. Every message from the bus comes from another process,
// so nothing in it is trusted until Parse has bounded it.
#include "noderuntime/message_format.h"
#include "platform/byte_order.h"

namespace msgfmt {

namespace {

// An address of `length` bytes (its terminating zero included) at `offset`: it must lie
// inside the message and its last byte must be the zero, with none before it, so that the
// text read as a C string is exactly the stated bytes.
bool CheckAddress(const uint8_t* m, uint32_t total, uint16_t offset, uint16_t length) {
  if (length == 0 || offset < kHeaderLength) return false;
  if (static_cast<uint32_t>(offset) + length > total) return false;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (m[offset + i] == 0) return false;
  }
  return m[offset + length - 1] == 0;
}

}  // namespace

uint32_t ParsedMessage::ParmLength(uint32_t i) const {
  return i < parmCount ? plat::LoadLe32(lengths_ + 4 * i) : 0;
}

ParmView ParsedMessage::Parm(uint32_t i) const {
  if (i >= parmCount) return {nullptr, 0};
  // Parse has proved that the lengths fit one after the other, so the running offset does.
  const uint8_t* p = data_;
  for (uint32_t k = 0; k < i; ++k) p += ParmLength(k);
  return {p, ParmLength(i)};
}

bool ParsedMessage::Parse(const void* bytes, size_t size) {
  *this = ParsedMessage();
  if (!bytes || size < kHeaderLength) return false;
  const uint8_t* m = static_cast<const uint8_t*>(bytes);
  const uint32_t total = plat::LoadLe32(m + kOffTotalLength);
  if (total < kHeaderLength || total > size) return false;
  if (plat::LoadLe16(m + kOffHeaderLength) != kHeaderLength) return false;

  const uint16_t retLen = plat::LoadLe16(m + kOffReturnLength);
  const uint16_t retOff = plat::LoadLe16(m + kOffReturnOffset);
  const uint16_t dstLen = plat::LoadLe16(m + kOffDestLength);
  const uint16_t dstOff = plat::LoadLe16(m + kOffDestOffset);
  if (!CheckAddress(m, total, retOff, retLen) || !CheckAddress(m, total, dstOff, dstLen)) {
    return false;
  }

  const uint16_t count = plat::LoadLe16(m + kOffParmCount);
  const uint32_t lengthsOff = plat::LoadLe16(m + kOffParmLengthsOffset);
  const uint32_t dataOff = plat::LoadLe16(m + kOffParmDataOffset);
  // Without parameters the two offsets are never used (an authorization answer leaves them
  // 0). Otherwise the length table and the data start after the header; the offsets are
  // 16-bit, so the sums below cannot overflow.
  if (count > 0) {
    if (lengthsOff < kHeaderLength || lengthsOff + 4u * count > total) return false;
    if (dataOff < lengthsOff + 4u * count || dataOff > total) return false;
    uint64_t end = dataOff;
    for (uint32_t i = 0; i < count; ++i) {
      end += plat::LoadLe32(m + lengthsOff + 4 * i);
      if (end > total) return false;
    }
    // The parameters end where the message ends: bytes left over mean the lengths lie.
    if (end != total) return false;
  }

  totalLength = total;
  kind = m[kOffKind];
  attribute = m[kOffAttribute];
  step = plat::LoadLe16(m + kOffStep);
  code = plat::LoadLe32(m + kOffCode);
  sequence = plat::LoadLe32(m + kOffSequence);
  returnAddress = reinterpret_cast<const char*>(m + retOff);
  returnAddressLength = retLen;
  destinationAddress = reinterpret_cast<const char*>(m + dstOff);
  destinationAddressLength = dstLen;
  parmCount = count;
  lengths_ = m + lengthsOff;
  data_ = m + dataOff;
  return true;
}

}  // namespace msgfmt
