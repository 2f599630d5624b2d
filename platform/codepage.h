// The system's ANSI code page and the operating system's own conversions between text in a
// code page and UTF-16, done here by iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

inline constexpr uint32_t kDefaultAnsiCodePage = 1252;

// The ANSI code page: the decimal number in the file "codepage" of the configuration
// directory, 1252 when that file is missing or does not hold a plausible number.
uint32_t AnsiCodePage();
// The same setting read from the given configuration directory.
uint32_t AnsiCodePageIn(const std::string& configDir);

// The iconv name of a code page ("CP1252"); empty when iconv does not know it.
std::string IconvCodePageName(uint32_t codePage);

// True when b begins a two-byte character in the code page.
bool IsLeadByte(uint32_t codePage, unsigned char b);

// Converts one local character of length bytes (1, or 2 when it starts with a lead byte) to
// one UTF-16 unit. False when it has no mapping or needs more than one unit.
bool LocalCharToWide(uint32_t codePage, const unsigned char* bytes, size_t length, char16_t* out);

// Converts length UTF-16 units to the code page. A unit without a mapping (a lone surrogate
// too) becomes defaultChar and sets *usedDefault (which may be null). Writes whole characters
// into out while they fit in outSize bytes (out may be null to measure) and no NUL, and tells
// how many bytes it wrote in *written (may be null); returns the number of bytes the whole
// result needs.
size_t WideToLocal(uint32_t codePage, const char16_t* text, size_t length, char* out,
                   size_t outSize, char defaultChar, bool* usedDefault, size_t* written = nullptr);

}  // namespace plat
