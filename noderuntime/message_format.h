// The byte layout of every bus message (a 32-byte header, two zero-terminated addresses, a
// table of parameter lengths, the parameter bytes) and a parser that checks it fits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qoripc/message_header.h"

namespace msgfmt {

// One parameter of a parsed message: a view into the message's bytes.
struct ParmView {
  const uint8_t* data;
  uint32_t length;
};

// A message whose every field was checked against its length. Views point into the message,
// which must outlive this.
class ParsedMessage {
 public:
  uint32_t totalLength = 0;
  uint8_t kind = 0;
  uint8_t attribute = 0;
  uint16_t step = 0;
  uint32_t code = 0;
  uint32_t sequence = 0;
  const char* returnAddress = nullptr;       // zero-terminated inside the message
  uint16_t returnAddressLength = 0;          // with the terminating zero
  const char* destinationAddress = nullptr;  // zero-terminated inside the message
  uint16_t destinationAddressLength = 0;
  uint16_t parmCount = 0;

  // Null data and length 0 for i >= parmCount. Parm walks the lengths before i; to visit
  // every parameter, start at FirstParmData() and step by ParmLength(i).
  ParmView Parm(uint32_t i) const;
  uint32_t ParmLength(uint32_t i) const;
  const uint8_t* FirstParmData() const { return data_; }

  // Checks the message held in the first `size` bytes of `bytes`: header length 32, a total
  // length between the header and `size`, both addresses inside the message and ending in
  // their first zero at their stated length, the length table inside the message and the
  // parameters filling the rest of it exactly. False, and nothing read beyond `size`, when any of
  // it does not hold.
  bool Parse(const void* bytes, size_t size);

 private:
  const uint8_t* lengths_ = nullptr;
  const uint8_t* data_ = nullptr;
};

}  // namespace msgfmt
