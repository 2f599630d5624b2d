// Checks of a send's bytes and the failure text, independent of Java and the bus.
#include "nodeglue/send_checks.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "noderuntime/message_format.h"
#include "platform/byte_order.h"

namespace nodeglue {
namespace {

template <typename... Args>
std::string Format(const char* format, Args... args) {
  // snprintf with a null buffer and size 0 only measures the text. A negative result (an encoding
  // error) or an empty text both give an empty string.
  const int size = std::snprintf(nullptr, 0, format, args...);
  if (size <= 0) return std::string();
  // One byte more for the terminating zero that snprintf writes. The resize then drops it again.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<size_t>(size));
  return text;
}

// The address whose length and offset fields are at the given header offsets; empty unless
// it lies inside the message and ends in a zero there.
std::string Address(const uint8_t* message, uint32_t total, size_t lengthField,
                    size_t offsetField) {
  // Only whether the length field is zero matters. The text's end is found by its terminating
  // zero, not by this length.
  const uint16_t length = plat::LoadLe16(message + lengthField);
  const uint16_t offset = plat::LoadLe16(message + offsetField);
  if (length == 0 || offset >= total) return std::string();
  // Example: total 60, offset 50 gives room 10. If all 10 bytes are non-zero, strnlen returns 10
  // and the address shows as empty.
  const uint32_t room = total - offset;
  const auto* text = reinterpret_cast<const char*>(message + offset);
  const size_t stringLength = strnlen(text, room);
  if (stringLength == room) return std::string();  // no terminating zero inside the message
  return std::string(text, stringLength);
}

}  // namespace

std::string SendRangeProblem(int32_t arrayLength, int32_t offset, int32_t length) {
  // The sum is taken in 64 bits. Offset 1 with length 0x7FFFFFFF totals 2147483648, which would
  // overflow int32 but here simply exceeds the array.
  if (offset < 0 || length < 0 || offset > arrayLength ||
      static_cast<int64_t>(offset) + length > arrayLength) {
    return Format("Send range outside the data buffer; offset = %" PRId32 ", length = %" PRId32
                  ", buffer length = %" PRId32,
                  offset, length, arrayLength);
  }
  return std::string();
}

std::string MessageLengthProblem(const uint8_t* message, uint32_t length) {
  // This check comes first, so the total length field below is read only when the header bytes are
  // present.
  if (length < msgfmt::kHeaderLength) {
    return Format("Message shorter than its header; length = %" PRIu32, length);
  }
  const uint32_t total = plat::LoadLe32(message + msgfmt::kOffTotalLength);
  // Trailing bytes past the message's own total are allowed. The bus reads only total bytes.
  if (total < msgfmt::kHeaderLength || total > length) {
    return Format("Message total length does not fit the data; total length = %" PRIu32
                  ", length = %" PRIu32,
                  total, length);
  }
  return std::string();
}

std::string EnqueueFailureText(const uint8_t* message, int rc) {
  // Callers have passed MessageLengthProblem, so total lies between the header length and the
  // bytes present. Address can therefore bound its reads by total.
  const uint32_t total = plat::LoadLe32(message + msgfmt::kOffTotalLength);
  const std::string destination =
      Address(message, total, msgfmt::kOffDestLength, msgfmt::kOffDestOffset);
  const std::string returnAddress =
      Address(message, total, msgfmt::kOffReturnLength, msgfmt::kOffReturnOffset);
  return Format(
      "Enqueue failed; command = %lu, step = %d, destination address = \"%s\", return address "
      "= \"%s\", rc = %lu",
      static_cast<unsigned long>(plat::LoadLe32(message + msgfmt::kOffCode)),
      static_cast<int>(plat::LoadLe16(message + msgfmt::kOffStep)), destination.c_str(),
      returnAddress.c_str(), static_cast<unsigned long>(static_cast<uint32_t>(rc)));
}

}  // namespace nodeglue
