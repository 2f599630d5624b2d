// Delivery of a received message into Java. The receive thread stays attached for its whole
// life, so every local reference made here is released before returning.
#include "nodeglue/java_delivery.h"

#include <cstdio>

namespace nodeglue {
namespace {

// The method, looked up once per node; null when the object has none.
jmethodID ReceiveMethod(JNIEnv* env, JNISN_Record* record) {
  if (record->receiveMethod || record->receiveMethodMissing) return record->receiveMethod;
  jclass type = env->GetObjectClass(record->javaObject);
  jmethodID method =
      type ? env->GetMethodID(type, kReceiveMethodName, kReceiveMethodSignature) : nullptr;
  if (type) env->DeleteLocalRef(type);
  if (!method) {
    // GetMethodID left a NoSuchMethodError pending; the receive thread must not carry it on.
    env->ExceptionClear();
    record->receiveMethodMissing = true;
    std::fprintf(stderr,
                 "\nnodeglue: the Java object of node \"%s\" has no method %s%s; messages to it "
                 "are dropped\n",
                 record->nodeName ? record->nodeName : "", kReceiveMethodName,
                 kReceiveMethodSignature);
    return nullptr;
  }
  record->receiveMethod = method;
  return method;
}

}  // namespace

void DeliverToJava(JNIEnv* env, const BridgeBinding& binding, JNISN_Record* record, void* message,
                   uint32_t length) {
  jmethodID method = ReceiveMethod(env, record);
  jbyteArray array = nullptr;
  if (method && length <= 0x7FFFFFFF) {
    const jsize size = static_cast<jsize>(length);
    array = env->NewByteArray(size);
    if (array) {
      env->SetByteArrayRegion(array, 0, size, static_cast<const jbyte*>(message));
    } else {
      env->ExceptionClear();  // out of Java memory: this message is lost, the thread goes on
    }
  }
  // The delivered buffer belongs to the callback, made into an array or not.
  binding.FreeMessage(message);
  if (!array) return;
  env->CallBooleanMethod(record->javaObject, method, array, 0, static_cast<jint>(length));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  env->DeleteLocalRef(array);
}

}  // namespace nodeglue
