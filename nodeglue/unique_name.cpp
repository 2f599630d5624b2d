// Invented node names.
#include "nodeglue/unique_name.h"

#include <cstdio>

namespace nodeglue {

void FormatUniqueName(uint32_t processId, uint32_t counter, char (&name)[kUniqueNameSize]) {
  // The mask keeps the counter to 24 bits, which is at most six hex digits. The longest name,
  // "FFFFFFFF.FFFFFF", is 15 characters plus the zero.
  std::snprintf(name, sizeof name, "%08lX.%03lX", static_cast<unsigned long>(processId),
                static_cast<unsigned long>(counter & kMaxUniqueNameCounter));
}

uint32_t NextUniqueNameCounter(std::atomic<uint32_t>& counter) {
  uint32_t current = counter.load();
  uint32_t next;
  do {
    // Wrapping to 1 skips 0. A failed compare_exchange_weak reloads current, and the loop retries
    // with a fresh next.
    next = current >= kMaxUniqueNameCounter ? 1 : current + 1;
  } while (!counter.compare_exchange_weak(current, next));
  return next;
}

}  // namespace nodeglue
