// Heap copies of texts that the runtime's objects own and release with free().
#pragma once

// A malloc'ed copy of text; null for null text or when memory runs out.
char* DuplicateText(const char* text);
