// The bridge's one way of reporting a failure to its Java caller.
#pragma once

#include <jni.h>

namespace nodeglue {

inline constexpr char kExceptionClass[] = "com/mendra/qor/libs/ServiceNodeException";

// Raises the bridge's exception with the text. When another exception is already pending, or
// the class cannot be found (its NoClassDefFoundError then stays pending), that one is left.
void ThrowServiceNodeException(JNIEnv* env, const char* text);

}  // namespace nodeglue
