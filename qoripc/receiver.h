// The receiving side of the bus in this process: one thread that accepts connections on the
// listening sockets of our nodes and checks who connects; the byte streams are cut into
// messages by the node's thread itself or by that receiver thread, and each message goes
// to its node's thread.
#pragma once

#include <cstdint>

#include "platform/message_queue.h"

namespace qoripc {

// Starts watching the node's listening socket (the receiver thread starts on first use).
// Its connections are read by nodeThread itself while it sleeps for messages, and by the
// receiver thread while it does not.
bool WatchNode(uint32_t nodeId, plat::ThreadId nodeThread, int listenFd);

// Stops watching the node's socket and closes every connection made to it, so that senders
// with an open connection learn at their next message that the node is gone. The listening
// socket itself stays open for the caller to close.
void UnwatchNode(uint32_t nodeId);

}  // namespace qoripc
