// The sending side of the bus: one connection per destination node, shared by the threads of
// this process, so that messages to a node arrive in the order they were handed over.
#pragma once

#include <cstdint>

namespace qoripc {

// Writes the whole message to the node named by its destination address. 0 when it was
// handed over whole, else QORIPC_E_BAD_MESSAGE, QORIPC_E_NO_NODE or QORIPC_E_SEND_FAILED.
// The message stays the caller's either way.
int SendMessage(const uint8_t* message);

}  // namespace qoripc
