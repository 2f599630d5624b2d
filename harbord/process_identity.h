// Tells one process from a later one that reuses its pid: the kernel's start time of a
// process never changes while it lives and differs for a process started later.
#pragma once

#include <cstdint>

// The start time of process pid in clock ticks since boot; 0 when it does not exist (any
// more) or cannot be read.
uint64_t ProcessStartTime(uint32_t pid);
