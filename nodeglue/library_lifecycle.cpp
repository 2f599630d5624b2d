// Load and unload of the bridge by the Java virtual machine. At unload the receive thread is
// ended within a bounded wait; while it may still run, neither the bus library nor this
// library's own code may go away.
#include <dlfcn.h>
#include <jni.h>

#include <cstdio>

#include "nodeglue/bridge_binding.h"
#include "nodeglue/node_bridge.h"

namespace {

constexpr uint32_t kUnloadWaitMs = 5000;

// Keeps this library mapped for the rest of the process.
void PinThisLibrary() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &info) && info.dli_fname) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) {
  return JNI_VERSION_1_4;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM*, void*) {
  if (nodeglue::StopReceiveThread(kUnloadWaitMs)) {
    nodeglue::UnbindBridge();
    return;
  }
  std::fprintf(stderr, "\nnodeglue: the receive thread did not end at unload; library kept\n");
  PinThisLibrary();
}

}  // extern "C"
