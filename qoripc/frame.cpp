// Reading the route of a message without trusting its header.
#include "qoripc/frame.h"

namespace qoripc {

bool DestinationOf(const uint8_t* m, std::string* destination) {
  if (!m) return false;
  const uint32_t total = FrameLength(m);
  if (!FrameLengthValid(total)) return false;
  const msgfmt::MessageHeader h = msgfmt::DecodeHeader(m);
  if (h.headerLength != kMessageHeaderBytes ||
      !msgfmt::AddressFits(m, total, h.destOffset, h.destLength)) {
    return false;
  }
  destination->assign(reinterpret_cast<const char*>(m + h.destOffset), h.destLength - 1u);
  return true;
}

}  // namespace qoripc
