// The receiving side of the bus in this process: one thread that accepts connections on the
// listening sockets of our nodes, checks who connects, cuts the byte streams into messages
// and hands each to its node's thread.
#pragma once

#include <cstdint>

namespace qoripc {

// Starts watching the node's listening socket (the receiver thread starts on first use).
bool WatchNode(uint32_t nodeId, int listenFd);

// Stops watching the node's socket and closes every connection made to it, so that senders
// with an open connection learn at their next message that the node is gone. The listening
// socket itself stays open for the caller to close.
void UnwatchNode(uint32_t nodeId);

}  // namespace qoripc
