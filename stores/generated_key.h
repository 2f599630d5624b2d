// Keys that the stores make up for records added without one: the millisecond tick count
// plus a process-wide counter, stepped down past keys that are taken or reserved.
#pragma once

#include <cstdint>
#include <functional>

namespace bag {

// A key that `taken` does not claim: tick + counter, or further down by a fixed odd step
// (wrapping), so that every 32-bit value comes round before any repeats.
// Never 0 (callers keep it for their own index) and never 0xFFFFFFFF (marks empty entries).
uint32_t GenerateKey(const std::function<bool(uint32_t key)>& taken);

// Where generated keys start. Tests put in their own source to make a key collide on
// purpose; returns the source it replaced. A null source puts the real tick count back.
using TickSource = uint32_t (*)();
TickSource SetTickSource(TickSource source);

}  // namespace bag
