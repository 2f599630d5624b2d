// The packed Unicode form: the system's NUL-free byte encoding of 16-bit text, in which the bus
// carries names that must survive code pages. Each unit is 1 to 3 bytes of 7-bit groups, least
// significant first; every byte but a unit's last has bit 7 set.
#pragma once

#include <cstddef>

// Most bytes one code unit takes in packed form.
inline constexpr size_t kMaxPackedUnitBytes = 3;

// Bytes the unit takes in packed form (1 to 3); unit 0 is not encodable and gives 0.
size_t PackedUnitSize(char16_t unit);

// Writes the packed bytes of a non-zero unit to out; returns their number.
size_t PackUnit(char16_t unit, unsigned char* out);

// Decodes the unit that starts at text, which is NUL-terminated packed text. Returns the
// bytes it took, or 0 at the end of the text. A unit cut short by the NUL (its last byte
// still had bit 7 set) ends the text too: it is dropped and never read past. Groups beyond
// the third only carry bits above 16 and are ignored; a unit that thus comes out as 0 stands
// for nothing and is given as 0 with its length, so that callers can skip it.
size_t UnpackUnit(const unsigned char* text, char16_t* unit);
