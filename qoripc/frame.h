// What the bus itself reads of a message: its total length (the frame on the wire) and its
// destination address (the route). The rest of the message is the nodes' business.
#pragma once

#include <cstdint>
#include <string>

#include "qoripc/message_header.h"

namespace qoripc {

// The bus refuses larger messages, on sending and on receiving.
inline constexpr uint32_t kMaxMessageBytes = 64u << 20;
inline constexpr uint32_t kMessageHeaderBytes = msgfmt::kHeaderLength;

inline uint32_t FrameLength(const uint8_t* bytes) {
  return msgfmt::DecodeTotalLength(bytes);
}

inline bool FrameLengthValid(uint32_t length) {
  return length >= kMessageHeaderBytes && length <= kMaxMessageBytes;
}

// The destination address of a message the caller hands us. Its buffer is as long as its
// total length says (that is all we are told); false when the header or the address does not
// fit in it or the address is not zero-terminated where its length says.
bool DestinationOf(const uint8_t* message, std::string* destination);

}  // namespace qoripc
