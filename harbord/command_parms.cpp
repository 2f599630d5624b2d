// Bounded reads of a received command's input parameters.
#include "harbord/command_parms.h"

#include <cstring>

#include "platform/byte_order.h"

std::string InputText(const Command& command, uint32_t index) {
  const auto* data = static_cast<const char*>(command.InputParm(index));
  const uint32_t length = command.InputParmLength(index);
  if (!data || length == 0) return std::string();
  // memchr is bounded by `length`, so a parameter without a zero yields all its bytes; "abc\0de"
  // of length 6 gives "abc".
  const void* zero = std::memchr(data, 0, length);
  const size_t used = zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : length;
  return std::string(data, used);
}

bool InputInt32(const Command& command, uint32_t index, uint32_t offset, int32_t* value) {
  const auto* data = static_cast<const uint8_t*>(command.InputParm(index));
  const uint32_t length = command.InputParmLength(index);
  // Testing length < 4 first keeps length - 4 from wrapping; with length 6, offsets 0 to 2 pass
  // and 3 fails.
  if (!data || length < 4 || offset > length - 4) return false;
  *value = static_cast<int32_t>(plat::LoadLe32(data + offset));
  return true;
}
