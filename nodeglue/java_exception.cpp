// Raising the bridge's exception.
#include "nodeglue/java_exception.h"

namespace nodeglue {

void ThrowServiceNodeException(JNIEnv* env, const char* text) {
  if (env->ExceptionCheck()) return;  // JNI calls other than a few are not allowed now
  jclass type = env->FindClass(kExceptionClass);
  if (!type) return;
  env->ThrowNew(type, text);
  env->DeleteLocalRef(type);
}

}  // namespace nodeglue
