// Readable forms of the manager's registration items, shared by "harborctl regs" and
// "harborctl listen".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// When the block is a registration item, prints "<indent>registration key=... name=...
// path=... time=..." and returns true; otherwise prints nothing.
bool PrintRegistrationItemLine(FILE* out, const char* indent, const uint8_t* data, uint32_t length);

// The 8 key bytes as 16 hex digits.
std::string KeyHex(const uint8_t key[8]);

// Seconds since 1970 as "YYYY-MM-DD HH:MM:SS" UTC.
std::string UtcTime(int64_t seconds);
