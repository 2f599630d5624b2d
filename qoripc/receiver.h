// The receiving side of the bus in this process: one thread that accepts connections on the
// listening sockets of our nodes and checks who connects; the byte streams are cut into
// messages by the node's thread itself or by that receiver thread, and each message goes
// to its node's thread.
#pragma once

#include <cstdint>
#include <string>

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

// A message of this connection, of this length, has been taken by its node (or released):
// a connection that was not read for its backlog is read again once the backlog is halved.
// Must not be called with the receiver's lock held (from inside DeliverToNode).
void MessageTaken(uint32_t connection, uint32_t length);

// The queue of replies to this node has drained (or its connection closed): connections that
// were not read because their requests' replies would have gone there are read again. Must
// not be called with the sender's lock held.
void PeerDrained(const std::string& node);

// Counts for tests and diagnostics.
struct ReceiverStats {
  uint32_t connections = 0;
  uint32_t pausedConnections = 0;  // not read until their node takes their backlog
  bool acceptResting = false;      // the listening sockets rest after running out of descriptors
};
ReceiverStats CurrentReceiverStats();

}  // namespace qoripc
