// The registry stand-in: 32-bit values of keys, kept in small files under the configuration
// directory (QOR_CONFIG_DIR). Key paths are written as the system writes them, with
// backslashes ("SOFTWARE\\Mendra\\Solvane\\CurrentVersion").
#pragma once

#include <cstdint>

namespace plat {

// False when the key or the value is absent, or its stored form is damaged or not 32 bits.
[[nodiscard]] bool ReadRegistryU32(const char* keyPath, const char* valueName, uint32_t* value);

// Creates the key when needed. False when it cannot be stored.
[[nodiscard]] bool WriteRegistryU32(const char* keyPath, const char* valueName, uint32_t value);

}  // namespace plat
