// The static native methods of ServiceNodeLocalImplFactory: properties of the local node, read
// and set through the bus library. Each falls back to its default when the library or the
// entry is missing.
#include <dlfcn.h>
#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nodeglue/node_bridge.h"

namespace {

constexpr jint kDefaultTimeoutMs = 15000;
constexpr jsize kMacAddressBytes = 6;
constexpr jsize kUniqueIdBytes = 8;

std::atomic<bool> g_registeredAsService{false};

// Calls fn with the name's characters, or returns fallback for a null name.
template <typename Result, typename Fn>
Result WithChars(JNIEnv* env, jstring name, Result fallback, Fn fn) {
  if (!name) return fallback;
  const char* chars = env->GetStringUTFChars(name, nullptr);
  if (!chars) return fallback;
  const Result result = fn(chars);
  env->ReleaseStringUTFChars(name, chars);
  return result;
}

// A new array of size bytes: zeros, or the first size bytes at source.
jbyteArray NewFilledArray(JNIEnv* env, jsize size, const uint8_t* source) {
  jbyteArray array = env->NewByteArray(size);
  if (array && source) {
    env->SetByteArrayRegion(array, 0, size, reinterpret_cast<const jbyte*>(source));
  }
  return array;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeConnectionActive(JNIEnv* env, jclass,
                                                                            jstring name) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  if (!b) return JNI_FALSE;
  return WithChars(env, name, JNI_FALSE, [&](const char* chars) -> jboolean {
    return b->SvcNodeExists(chars) ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT void JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeSetGlobalTimeout(
    JNIEnv*, jclass, jint milliseconds) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  // Whole seconds, from the value taken as unsigned.
  if (b && b->SetGlobalTimeout) b->SetGlobalTimeout(static_cast<uint32_t>(milliseconds) / 1000);
}

JNIEXPORT jint JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeGetGlobalTimeout(
    JNIEnv* env, jclass, jstring name, jint value) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  if (!b || !b->GetGlobalTimeout) return kDefaultTimeoutMs;
  return WithChars(env, name, kDefaultTimeoutMs, [&](const char* chars) {
    return static_cast<jint>(b->GetGlobalTimeout(chars, static_cast<uint32_t>(value)));
  });
}

JNIEXPORT jstring JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeLocalSystemName(JNIEnv* env, jclass) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  const char* name = b && b->LocalSysName ? b->LocalSysName() : nullptr;
  return env->NewStringUTF(name ? name : "");
}

JNIEXPORT void JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeSetLocalSystemName(JNIEnv* env, jclass,
                                                                              jstring name) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  if (!b || !b->SetLocalSysName) return;
  WithChars(env, name, 0, [&](const char* chars) { return b->SetLocalSysName(chars); });
}

JNIEXPORT jbyteArray JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeLocalMACAddress(JNIEnv* env, jclass) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  const uint8_t* mac = b && b->Queue32LocalMACAddr ? b->Queue32LocalMACAddr() : nullptr;
  return NewFilledArray(env, kMacAddressBytes, mac);
}

JNIEXPORT jbyteArray JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeLocalUniqueID(JNIEnv* env, jclass) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  const uint8_t* id = b && b->QKLocalUniqueID ? b->QKLocalUniqueID() : nullptr;
  return NewFilledArray(env, kUniqueIdBytes, id);
}

JNIEXPORT void JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeSetLocalUniqueID(
    JNIEnv* env, jclass, jbyteArray id) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  if (!b || !b->QKSetLocalUniqueID || !id) return;
  // The library may keep the pointer it is given, so the block is never freed here. A
  // shorter array gives what it holds, the rest stays zero.
  auto* block = static_cast<uint8_t*>(std::calloc(kUniqueIdBytes, 1));
  if (!block) return;
  const jsize length = env->GetArrayLength(id);
  env->GetByteArrayRegion(id, 0, length < kUniqueIdBytes ? length : kUniqueIdBytes,
                          reinterpret_cast<jbyte*>(block));
  b->QKSetLocalUniqueID(block);
}

JNIEXPORT void JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeRegisterAsServiceBase(JNIEnv*, jclass) {
  nodeglue::Bind();
  if (g_registeredAsService.exchange(true)) return;
  // Linux has no such registration; an entry of that name is only called where one is loaded.
  using RegisterServiceProcessFn = uint32_t (*)(uint32_t processId, uint32_t type);
  if (void* entry = dlsym(RTLD_DEFAULT, "RegisterServiceProcess")) {
    reinterpret_cast<RegisterServiceProcessFn>(entry)(0, 1);
  }
}

JNIEXPORT jint JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeGetFeatureFlags(JNIEnv*, jclass) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  return b && b->Queue32GetFeatureFlags ? static_cast<jint>(b->Queue32GetFeatureFlags()) : 0;
}

JNIEXPORT jint JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalImplFactory_nativeSetFeatureFlags(
    JNIEnv*, jclass, jint flags) {
  const nodeglue::BridgeBinding* b = nodeglue::Bind();
  return b && b->Queue32SetFeatureFlags
             ? static_cast<jint>(b->Queue32SetFeatureFlags(static_cast<uint32_t>(flags)))
             : 0;
}

}  // extern "C"
