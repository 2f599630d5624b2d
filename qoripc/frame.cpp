// Reading the route of a message without trusting its header.
#include "qoripc/frame.h"

#include <cstring>

namespace qoripc {

bool DestinationOf(const uint8_t* m, std::string* destination) {
  if (!m) return false;
  const uint32_t total = FrameLength(m);
  if (!FrameLengthValid(total)) return false;
  const uint32_t headerLength = m[4] | (m[5] << 8);
  const uint32_t length = m[12] | (m[13] << 8);
  const uint32_t offset = m[14] | (m[15] << 8);
  if (headerLength != kMessageHeaderBytes || length == 0 || offset < kMessageHeaderBytes ||
      offset + length > total) {
    return false;
  }
  const char* text = reinterpret_cast<const char*>(m + offset);
  if (text[length - 1] != 0 || std::strlen(text) != length - 1) return false;
  destination->assign(text, length - 1);
  return true;
}

}  // namespace qoripc
