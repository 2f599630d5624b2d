// The native methods of ServiceNodeLocalJniImpl: invent a name, open, close, send.
#include <jni.h>

#include <atomic>
#include <cstring>
#include <string>

#include "nodeglue/java_exception.h"
#include "nodeglue/node_bridge.h"
#include "nodeglue/send_checks.h"
#include "nodeglue/unique_name.h"
#include "platform/process_info.h"

namespace {

// Shared by every GetUniqueName call in the process. It starts at 0, so the first invented name
// uses counter 1.
std::atomic<uint32_t> g_uniqueNameCounter{0};

// Gives the array's elements back (copied back and freed) when it goes out of scope.
class ArrayElements {
 public:
  // GetByteArrayElements can return null, for example when it cannot get the memory. bytes() is
  // then null, and the send checks for that before using it.
  ArrayElements(JNIEnv* env, jbyteArray array)
      : env_(env), array_(array), elements_(env->GetByteArrayElements(array, nullptr)) {}
  ~ArrayElements() {
    // Mode 0 copies any changes back into the Java array and frees the elements.
    if (elements_) env_->ReleaseByteArrayElements(array_, elements_, 0);
  }
  ArrayElements(const ArrayElements&) = delete;
  ArrayElements& operator=(const ArrayElements&) = delete;

  // Null once Release has run or when the elements could not be had.
  uint8_t* bytes() const { return reinterpret_cast<uint8_t*>(elements_); }
  // Gives them back now, before a throw.
  void Release() {
    if (elements_) env_->ReleaseByteArrayElements(array_, elements_, 0);
    // Cleared so that the destructor does not give the same elements back a second time.
    elements_ = nullptr;
  }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* elements_;
};

// Leaves a pending ServiceNodeException, so the Java caller sees the exception rather than the
// false it returns.
jboolean Fail(JNIEnv* env, const char* text) {
  nodeglue::ThrowServiceNodeException(env, text);
  return JNI_FALSE;
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL
Java_com_mendra_qor_libs_ServiceNodeLocalJniImpl_GetUniqueName(JNIEnv* env, jobject) {
  const nodeglue::BridgeBinding* binding = nodeglue::Bind();
  // Without a bound bus library, Java gets null and no exception.
  if (!binding) return nullptr;
  char name[nodeglue::kUniqueNameSize];
  // One round of the counter at most: past it every name is in use.
  for (uint32_t tries = 0; tries < nodeglue::kMaxUniqueNameCounter; ++tries) {
    // Example: process id 0x1A2B with counter 1 gives "00001A2B.001".
    nodeglue::FormatUniqueName(plat::CurrentProcessId(),
                               nodeglue::NextUniqueNameCounter(g_uniqueNameCounter), name);
    // The name is only checked against the bus, not reserved. A name taken before OpenNode runs
    // makes that open return 0.
    if (!binding->SvcNodeExists(name)) return env->NewStringUTF(name);
  }
  // Every counter value in a round was tried and each name already exists.
  return nullptr;
}

JNIEXPORT jlong JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalJniImpl_OpenServiceNode(
    JNIEnv* env, jobject self, jstring name) {
  // Returns 0 on failure without throwing here. The Java side must test the handle.
  return nodeglue::OpenNode(env, self, name);
}

JNIEXPORT jboolean JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalJniImpl_CloseServiceNode(
    JNIEnv* env, jobject, jlong handle) {
  // The binding's result is not looked at. CloseNode runs whether or not the library is bound.
  nodeglue::Bind();
  return nodeglue::CloseNode(env, handle) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_mendra_qor_libs_ServiceNodeLocalJniImpl_SendBufferServiceNode(
    JNIEnv* env, jobject, jlong handle, jbyteArray data, jint offset, jint length) {
  const nodeglue::BridgeBinding* binding = nodeglue::Bind();
  // This check comes before the binding check, so when both are missing, the thread message is the
  // one reported.
  if (!nodeglue::EnsureReceiveThread(env)) return Fail(env, "Unable to initialize process thread");
  if (!binding) return Fail(env, "DLL entry points not loaded");
  if (handle == 0) return Fail(env, "Handle is NULL");
  if (!data) return Fail(env, "Data buffer is NULL");
  // The range is checked against the array length before the elements are fetched, so a bad range
  // never pins or copies the array.
  const std::string badRange =
      nodeglue::SendRangeProblem(env->GetArrayLength(data), offset, length);
  if (!badRange.empty()) return Fail(env, badRange.c_str());
  ArrayElements elements(env, data);
  if (!elements.bytes()) return Fail(env, "Data buffer is NULL");
  // The range check guarantees that offset lies within the array, and that length bytes follow it.
  uint8_t* message = elements.bytes() + offset;
  const std::string badMessage =
      nodeglue::MessageLengthProblem(message, static_cast<uint32_t>(length));
  if (!badMessage.empty()) {
    elements.Release();
    return Fail(env, badMessage.c_str());
  }

  if (binding->EnqueueMessage4) {
    // The library reads the message straight out of the Java array's elements. A return of 0 means
    // it was enqueued.
    const int rc = binding->EnqueueMessage4(message, 2);
    if (rc == 0) return JNI_TRUE;
    // The text is built before Release because it reads the header through message, which points
    // into the elements.
    const std::string text = nodeglue::EnqueueFailureText(message, rc);
    elements.Release();
    return Fail(env, text.c_str());
  }
  if (binding->EnqueueMessage3) {
    // A refusal here returns false without an exception.
    return binding->EnqueueMessage3(message, 2) ? JNI_TRUE : JNI_FALSE;
  }
  // The last resort copies the whole checked range into a buffer from the library. That range may
  // be longer than the message's own total length.
  void* copy = binding->AllocateMessage(static_cast<uint32_t>(length));
  if (!copy) {
    elements.Release();
    return Fail(env, "Unable to allocate send buffer");
  }
  std::memcpy(copy, message, static_cast<size_t>(length));
  // The Java array is given back as soon as its bytes are copied, before the enqueue.
  elements.Release();
  if (binding->EnqueueMessage(copy)) return JNI_TRUE;  // the library owns the copy now
  // A refused copy still belongs to this side, so it is freed before the throw.
  binding->FreeMessage(copy);
  return Fail(env, "Error enqueuing message");
}

}  // extern "C"
