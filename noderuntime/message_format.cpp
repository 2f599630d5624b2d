// Reading and checking bus messages. Every message from the bus comes from another process,
// so nothing in it is trusted until Parse has bounded it.
#include "noderuntime/message_format.h"
#include "platform/byte_order.h"

namespace msgfmt {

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
  const MessageHeader h = DecodeHeader(m);
  const uint32_t total = h.totalLength;
  if (total < kHeaderLength || total > size) return false;
  if (h.headerLength != kHeaderLength) return false;
  if (!AddressFits(m, total, h.returnOffset, h.returnLength) ||
      !AddressFits(m, total, h.destOffset, h.destLength)) {
    return false;
  }

  const uint16_t count = h.parmCount;
  const uint32_t lengthsOff = h.parmLengthsOffset;
  const uint32_t dataOff = h.parmDataOffset;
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
  kind = h.kind;
  attribute = h.attribute;
  step = h.step;
  code = h.code;
  sequence = h.sequence;
  returnAddress = reinterpret_cast<const char*>(m + h.returnOffset);
  returnAddressLength = h.returnLength;
  destinationAddress = reinterpret_cast<const char*>(m + h.destOffset);
  destinationAddressLength = h.destLength;
  parmCount = count;
  lengths_ = m + lengthsOff;
  data_ = m + dataOff;
  return true;
}

}  // namespace msgfmt
