// Node names that the bridge invents: the process id and a counter, "%08lX.%03lX".
#pragma once

#include <atomic>
#include <cstdint>

namespace nodeglue {

// The name buffer holds 16 bytes: eight digits, a dot, at most six digits and the zero.
inline constexpr size_t kUniqueNameSize = 16;
inline constexpr uint32_t kMaxUniqueNameCounter = 0xFFFFFF;

void FormatUniqueName(uint32_t processId, uint32_t counter, char (&name)[kUniqueNameSize]);

// The counter's next value: 1, 2, ... kMaxUniqueNameCounter, then 1 again, so a name always
// fits its buffer. Safe from any thread: no two calls get the same value within one round.
uint32_t NextUniqueNameCounter(std::atomic<uint32_t>& counter);

}  // namespace nodeglue
