// The wait of a native start: until the service's node is on the bus, its process has ended,
// the limit has passed, the quit message came or the manager is going away - dispatching the
// calling thread's messages meanwhile, and woken by the events themselves rather than by
// polling.
#pragma once

#include <cstdint>
#include <string>

class ServiceTable;

enum class StartWaitOutcome {
  kNodeAppeared,   // the service's node is on the bus
  kProcessEnded,   // the process ended (or was never ours)
  kTimedOut,       // the limit passed
  kQuit,           // the quit message was fetched (and put back for the loops further out)
  kStopRequested,  // the manager is going away
};

// Waits for the node `nodeName` of the process `processId` (0: no process to watch). Other
// messages of the calling thread are dispatched, so requests may be answered nested inside.
// table, when given, is asked whether the manager is going away, and can wake the wait.
StartWaitOutcome WaitForServiceNode(const std::string& nodeName, uint32_t processId,
                                    uint32_t limitMs, ServiceTable* table);

// Wakes a thread that waits in WaitForServiceNode so that it looks at its conditions again.
void WakeStartWait(uint32_t threadId);
