// Hands one received message to the Java object of its node: "DoEnqueueReceiveBuffer" with
// signature "([BII)Z", called on the receive thread.
#pragma once

#include <jni.h>

#include <cstdint>

#include "nodeglue/bridge_binding.h"
#include "nodeglue/node_record.h"

namespace nodeglue {

inline constexpr char kReceiveMethodName[] = "DoEnqueueReceiveBuffer";
inline constexpr char kReceiveMethodSignature[] = "([BII)Z";

// Copies the message into a new Java array, releases the message (always), then calls the
// method. An exception from Java is described on the error stream and cleared; a missing
// method drops the message (logged once per node). Nothing is left pending in env.
void DeliverToJava(JNIEnv* env, const BridgeBinding& binding, JNISN_Record* record, void* message,
                   uint32_t length);

}  // namespace nodeglue
