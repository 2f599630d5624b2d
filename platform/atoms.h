// Global atoms: short names (1..255 bytes, matched without regard to ASCII case) numbered
// 0xC000..0xFFFF, in a table shared by the processes of one runtime directory.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// Adds the name or counts one more reference to it; its atom, 0 on failure.
[[nodiscard]] uint16_t GlobalAddAtom(const char* name);

// The atom of the name, 0 when it is not in the table.
[[nodiscard]] uint16_t GlobalFindAtom(const char* name);

// The name as it was first added.
[[nodiscard]] bool GlobalGetAtomName(uint16_t atom, std::string* name);

// Drops one reference; the atom is free again after the last. False for an unknown atom.
bool GlobalDeleteAtom(uint16_t atom);

}  // namespace plat
