// Java objects as nodes of the bus: every node of the process lives on one receive thread of
// the bridge, which creates and deletes the nodes and delivers their messages into Java.
#pragma once

#include <jni.h>

#include <cstdint>

#include "nodeglue/bridge_binding.h"

namespace nodeglue {

// The bus library bound for the bridge (with the bridge's receive callback); null when it
// cannot be bound.
const BridgeBinding* Bind();

// Starts the receive thread unless it runs. False when it could not be started or set up.
bool EnsureReceiveThread(JNIEnv* env);

// Puts a node of that name on the bus for the object: its handle, 0 on failure (null name,
// bus library or thread missing, name taken, too many open nodes).
jlong OpenNode(JNIEnv* env, jobject object, jstring name);

// Deletes the node and forgets the handle. False for a handle that is not open (0, unknown,
// already closed). Closing the last node ends the receive thread: a Java thread waits for its
// end; a close made by the receive thread itself (from inside a delivery) returns at once and
// the node goes when the delivery has returned.
bool CloseNode(JNIEnv* env, jlong handle);

// For library unload: ends the receive thread, waiting at most timeoutMs. True when no receive
// thread is left, so nothing can call into the bus library any more.
bool StopReceiveThread(uint32_t timeoutMs);

}  // namespace nodeglue
