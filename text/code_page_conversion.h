// Conversions between text in the local ANSI code page and packed Unicode text: through the
// code page's table file when it loads, else through the operating system.
#pragma once

#include <string>

// Both take NUL-terminated source text and return the size the whole result needs, its NUL
// included. With dest null (or destSize 0) they only measure; otherwise they write the
// longest run of whole characters that fits and a NUL when there is room for it. A character
// without a mapping becomes defaultChar and sets *usedDefault to 1 (else 0; it may be null).
// A character cut short by the end of the text (a lead byte just before the NUL, a packed
// byte with bit 7 set just before it) counts as one without a mapping; nothing past the NUL
// is read.
int localToPacked(const char* source, char* dest, int destSize, char defaultChar, int* usedDefault);
int packedToLocal(const char* source, char* dest, int destSize, char defaultChar, int* usedDefault);

// Wide text, as Properties holds it, in the local code page: for logs and narrow interfaces.
// Units without a place in the code page become defaultChar; a null text gives "".
std::string wideToLocal(const char16_t* text, char defaultChar = '?');
