// The registry stand-in: 32-bit values of keys, kept in small files under the configuration
// directory (QOR_CONFIG_DIR). Key paths are written as the system writes them, with
// backslashes ("SOFTWARE\\Mendra\\Solvane\\CurrentVersion").
//
// Each key is one text file in <config>/registry/ whose name is the key path as written
// (backslashes and all); key paths and value names match without regard to letter case. The
// file holds one "Name=value" line per value (decimal or 0x-hex, 32 bits); blank lines and
// lines starting with '#' are ignored.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// False when the key or the value is absent, or its stored form is damaged or not 32 bits;
// *why (when given) then says which.
[[nodiscard]] bool ReadRegistryU32(const char* keyPath, const char* valueName, uint32_t* value,
                                   std::string* why = nullptr);

// Creates the key when needed. A damaged key file is never overwritten. The file is replaced
// whole (written aside, flushed, renamed), so a failed write leaves the old values. False,
// with *why, when it cannot be stored.
[[nodiscard]] bool WriteRegistryU32(const char* keyPath, const char* valueName, uint32_t value,
                                    std::string* why = nullptr);

}  // namespace plat
