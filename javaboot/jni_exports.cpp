// The native methods of com.ostrel.kedra.client.ipc.KEDRAIPCTransport.
#include <jni.h>

#include <string>

#include "javaboot/launcher.h"

namespace {

// The string's characters; a null string (or one whose characters cannot be had) is empty.
std::string Chars(JNIEnv* env, jstring text) {
  if (!text) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (!chars) {
    env->ExceptionClear();
    return std::string();
  }
  std::string copy = chars;
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

}  // namespace

extern "C" {

// The first Java argument is the second bundle path, the second the bundle path.
JNIEXPORT jboolean JNICALL Java_com_ostrel_kedra_client_ipc_KEDRAIPCTransport_loadSubagents(
    JNIEnv* env, jobject, jstring secondBundlePath, jstring bundlePath) {
  return javaboot::LoadSubagents(Chars(env, secondBundlePath), Chars(env, bundlePath)) ? JNI_TRUE
                                                                                       : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_ostrel_kedra_client_ipc_KEDRAIPCTransport_closeSvcMgr(JNIEnv*,
                                                                                          jobject) {
  return javaboot::CloseSvcMgr() ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
