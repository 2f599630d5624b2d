// Reading a 32-bit number written by a person or kept in a text file.
#pragma once

#include <cstdint>

namespace plat {

// The whole text as one unsigned number, decimal or with 0x hex: no sign, no blanks, nothing
// after it, at most 0xFFFFFFFF. False (value unchanged) otherwise.
[[nodiscard]] bool ParseU32(const char* text, uint32_t* value);

}  // namespace plat
