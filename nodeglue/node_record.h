// One open node of the bridge: what its handle in Java points to.
#pragma once

#include <jni.h>

#include <atomic>

struct JNISN_Record {
  JNISN_Record(const char* name, jobject object, JavaVM* vm);
  virtual ~JNISN_Record();
  JNISN_Record(const JNISN_Record&) = delete;
  JNISN_Record& operator=(const JNISN_Record&) = delete;

  char* nodeName = nullptr;      // owned copy; null when memory ran out
  jobject javaObject = nullptr;  // global reference, deleted by the close
  JavaVM* javaVM = nullptr;
  // Looked up at the first message, on the receive thread only.
  jmethodID receiveMethod = nullptr;
  bool receiveMethodMissing = false;  // looked up and not there: its messages are dropped
  // Set by the close, on any thread: messages still on their way are dropped.
  std::atomic<bool> closing{false};
};
