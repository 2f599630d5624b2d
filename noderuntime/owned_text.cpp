// Heap copies of owned texts.
#include "noderuntime/owned_text.h"

#include <cstdlib>
#include <cstring>

char* DuplicateText(const char* text) {
  if (!text) return nullptr;
  // Counts the terminating zero, so memcpy copies it too; a failed malloc returns null.
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}
