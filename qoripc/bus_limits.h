// The bounds that keep one peer from stalling, exhausting or bloating a process on the bus.
// Each is far above what a well-behaved node needs and far below what would hurt the others.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qoripc {

// Sending. A connection's queue of messages its receiver has not read yet; a message larger
// than the byte bound is still taken when the queue is empty.
inline constexpr size_t kMaxQueuedMessages = 16384;
inline constexpr size_t kMaxQueuedBytes = 32u << 20;
// A queue past a quarter of either bound makes this process stop reading requests whose
// replies would go there, until it is back under a sixteenth: a requester that reads its
// replies slower than it sends slows down, instead of losing replies to a full queue.
inline constexpr size_t kBackloggedMessages = kMaxQueuedMessages / 4;
inline constexpr size_t kBackloggedBytes = kMaxQueuedBytes / 4;
inline constexpr size_t kDrainedMessages = kMaxQueuedMessages / 16;
inline constexpr size_t kDrainedBytes = kMaxQueuedBytes / 16;
// A receiver that reads nothing of a non-empty queue for this long is cut off and its queue
// dropped (QOR_BUS_STALL_MS overrides it, for tests).
inline constexpr uint32_t kDefaultStallLimitMs = 30000;
// How long a thread that owns no node waits for room in a full queue before its send fails.
inline constexpr uint32_t kRoomWaitMs = 30000;
// Connections to destinations: closed when idle this long, and never more than this many
// (the least recently used goes first).
inline constexpr uint32_t kIdleConnectionMs = 30000;
inline constexpr size_t kMaxConnections = 256;

// Receiving. A connection whose messages wait undelivered past either bound is not read
// until its node has taken half of them, so a flood slows its sender instead of growing us.
inline constexpr uint32_t kMaxUndeliveredMessages = 256;
inline constexpr size_t kMaxUndeliveredBytes = 4u << 20;
// Accepting when the process is out of descriptors: the listening sockets rest this long,
// doubling up to the maximum, instead of being retried at once.
inline constexpr uint32_t kAcceptBackoffMs = 50;
inline constexpr uint32_t kMaxAcceptBackoffMs = 1000;

// The stall limit in force: kDefaultStallLimitMs unless QOR_BUS_STALL_MS gives another.
uint32_t StallLimitMs();

}  // namespace qoripc
