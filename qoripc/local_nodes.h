// The nodes of this process: who owns each name, which thread receives its deliveries and
// ticks, and the hidden window through which they reach that thread.
#pragma once

#include <cstdint>

#include "platform/message_queue.h"
#include "qoripc/qoripc.h"

namespace qoripc {

// Interval of the ticks that every node gets; time-outs and periodic work are counted in them.
// The longest the bus allows, so that an idle node wakes once a second.
inline constexpr uint32_t kTickIntervalMs = 1000;

// Registers the node on the calling thread; 0 when the name is taken or the node cannot be
// made. Node ids are never reused within a process.
uint32_t CreateNode(const char* name, void* context, QorReceiveCallback receive);
// False when this process has no node of that name.
bool DeleteNode(const char* name);
// Deletes every node of this process.
void DeleteAllNodes();

// Hands a received message (ownership included) to the node's thread. Called by the receiver;
// releases the message when the node is gone. True when it is on its way: once the node has
// taken it (or it was released there), the receiver is told through MessageTaken(connection,
// length). False when it was released here, untold.
bool DeliverToNode(uint32_t nodeId, uint32_t connection, uint8_t* message);

// True when the thread has created a node that still exists: such a thread must never wait
// on a peer, since it serves its own node's deliveries.
bool ThreadOwnsNode(plat::ThreadId thread);

}  // namespace qoripc
