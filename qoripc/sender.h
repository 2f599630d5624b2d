// The sending side of the bus: one connection per destination node, shared by the threads of
// this process, so that messages to a node arrive in the order they were handed over. No
// send waits on the receiver: what its socket does not take at once waits in a bounded queue
// of the connection, which the library's writer thread hands on as the receiver reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qoripc {

// Hands the whole message to the node named by its destination address: written, or queued
// behind what that node has not read yet. 0 when it was taken, else QORIPC_E_BAD_MESSAGE,
// QORIPC_E_NO_NODE or QORIPC_E_SEND_FAILED (also when the node's queue is full). The
// message stays the caller's either way. A full queue refuses at once on a thread that owns
// a node (it must go on serving); another thread waits a while for room.
int SendMessage(const uint8_t* message);

// True while the queue to this destination is past its backlog mark: whoever reads requests
// from that node should wait, since their replies would only add to it. When it drains (or
// its connection closes) the receiver hears of it through PeerDrained.
bool DestinationBacklogged(const std::string& destination);

// Closes the least recently used connection that has nothing queued, to give its descriptor
// to a caller that ran out. False when there is none.
bool DropIdleConnection();

// Waits up to timeoutMs for every queued message to be handed to its receiver; true when
// nothing is left. For a process that is about to end.
bool FlushOutgoing(uint32_t timeoutMs);

// Counts for tests and diagnostics.
struct SenderStats {
  size_t connections = 0;
  size_t queuedMessages = 0;
  size_t queuedBytes = 0;
};
SenderStats CurrentSenderStats();

}  // namespace qoripc
