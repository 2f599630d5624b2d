// The bridge's own binding of the bus library: every entry it may call, looked up by name once
// per process, and the library initialised once.
#pragma once

#include <cstdint>

#include "noderuntime/ipc_binding.h"

namespace nodeglue {

// The entries of the runtime's binding, and two more that only the bridge calls. The
// use-input-desktop flag of the runtime's binding is not used: the bridge never calls
// QKUseInputDesktop (nor EnqueueMessage2), it only binds them.
struct BridgeBinding : IpcBinding {
  int (*EnqueueMessage3)(void*, int) = nullptr;
  int (*QKSetLocalUniqueID)(const uint8_t*) = nullptr;
};

// The process's binding once it succeeded, else null (the next call tries again). The library
// is named as for every binding of the process (ipc_library_name.h). Safe from any thread.
const BridgeBinding* BindBridge(QorReceiveCallback receive);

// The binding if it is bound, without trying; null otherwise.
const BridgeBinding* BoundBridge();

// Forgets the binding and frees the library. Only when nothing can call into the library any
// more: no receive thread and no export running.
void UnbindBridge();

}  // namespace nodeglue
