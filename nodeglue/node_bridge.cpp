// The receive thread and the table of open nodes.
//
// Why it is built this way:
// - Nodes are created and deleted on the receive thread, and their messages are delivered
//   there. A node's record is therefore freed only on that thread, never while a delivery to
//   it runs.
// - Java threads hand work to the thread with a synchronous message to its hidden window; the
//   thread itself (a close from inside a delivery) posts the work instead, so that it never
//   waits for itself.
// - The thread ends when it deletes the last node and no open is under way (an open reserves
//   its place first). Starting it and joining it after its end happen under the start lock,
//   so exactly one caller joins it. The thread never takes that lock, and nobody holds it
//   while waiting for work on the thread, so a delivery into Java can never wait for it.
// - A handle from Java is looked up in the table of open nodes before it is used.
#include "nodeglue/node_bridge.h"

#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "nodeglue/java_delivery.h"
#include "nodeglue/node_record.h"
#include "noderuntime/semaphore.h"
#include "platform/message_ids.h"
#include "platform/message_queue.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace nodeglue {
namespace {

// The hidden window's messages carry pointers: it is never published, so only this process
// can send them.
using plat::kMsgBridgeCloseNode;
using plat::kMsgBridgeCreateNode;
using plat::kMsgBridgeEndThread;

// What the window procedure answers to a close.
constexpr intptr_t kClosed = 1;
constexpr intptr_t kClosedLastNode = 2;  // and the thread is ending

constexpr size_t kThreadStackBytes = 0x100000;
constexpr size_t kMaxOpenNodes = 4096;
constexpr char kThreadName[] = "JNI <nodeglue>";

struct Bridge {
  MutexSemaphore startLock;

  std::mutex lock;  // guards what follows; never held while calling Java, the bus or the thread
  std::unordered_set<JNISN_Record*> open;  // the handles Java may use
  int nodes = 0;            // nodes on the bus, closing ones included until they are deleted
  int reservedOpens = 0;    // opens under way: the thread does not end meanwhile
  bool running = false;     // the thread takes work; false from the moment it decides to end
  bool ending = false;      // the thread posted its own quit
  bool threadHeld = false;  // started and not yet joined
  pthread_t thread{};
  pid_t threadId = 0;
  plat::WindowHandle window = 0;
  JNIEnv* env = nullptr;  // the thread's own; written and read on the thread only
};

// Never destroyed: at process exit the thread may still be running when static objects go.
Bridge& State() {
  static Bridge* bridge = new Bridge;
  return *bridge;
}

bool OnReceiveThread() {
  Bridge& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.threadId != 0 && s.threadId == plat::CurrentThreadId();
}

// The bus library's callback, on the receive thread. A null message is a tick: no Java code.
int Receive(void* context, void* message, uint32_t length) {
  if (!message) return 0;
  const BridgeBinding* binding = BoundBridge();
  if (!binding) return 0;
  auto* record = static_cast<JNISN_Record*>(context);
  JNIEnv* env = State().env;
  if (!env || !record || record->closing.load()) {
    binding->FreeMessage(message);
    return 0;
  }
  DeliverToJava(env, *binding, record, message, length);
  return 0;
}

// Frees a record whose node is not (or no longer) on the bus.
void FreeRecord(JNIEnv* env, JNISN_Record* record) {
  if (env && record->javaObject) env->DeleteGlobalRef(record->javaObject);
  delete record;
}

// Deletes the node and frees its record; on the receive thread, or on the closing thread once
// the receive thread is gone.
void DestroyNode(JNIEnv* env, JNISN_Record* record) {
  const BridgeBinding* binding = BoundBridge();
  if (binding && record->nodeName) binding->DeleteSvcNode(record->nodeName);
  FreeRecord(env, record);
}

// Thread side: lock held. Decides the end once nothing is open and no open is under way.
bool EndIfIdle(Bridge& s) {
  if (s.nodes != 0 || s.reservedOpens != 0 || !s.running) return false;
  s.running = false;
  s.ending = true;
  plat::PostQuitMessage(0);
  return true;
}

intptr_t CreateOnThread(JNISN_Record* record) {
  const BridgeBinding* binding = BoundBridge();
  if (!binding || !record->nodeName) return 0;
  if (!binding->CreateSvcNode(record->nodeName, record, binding->receive)) return 0;
  Bridge& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.open.insert(record);
  ++s.nodes;
  return 1;
}

intptr_t CloseOnThread(JNISN_Record* record) {
  Bridge& s = State();
  DestroyNode(s.env, record);
  std::lock_guard<std::mutex> guard(s.lock);
  --s.nodes;
  return EndIfIdle(s) ? kClosedLastNode : kClosed;
}

// The library is being unloaded: whatever is still open goes with the thread.
void EndOnThread() {
  Bridge& s = State();
  std::unordered_set<JNISN_Record*> left;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    left.swap(s.open);
    s.nodes -= static_cast<int>(left.size());
  }
  for (JNISN_Record* record : left) DestroyNode(s.env, record);
  std::lock_guard<std::mutex> guard(s.lock);
  s.running = false;
  s.ending = true;
  plat::PostQuitMessage(0);
}

intptr_t WindowProc(plat::WindowHandle window, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case kMsgBridgeCreateNode:
      return CreateOnThread(reinterpret_cast<JNISN_Record*>(lParam));
    case kMsgBridgeCloseNode:
      return CloseOnThread(reinterpret_cast<JNISN_Record*>(lParam));
    case kMsgBridgeEndThread:
      EndOnThread();
      return 1;
    default:
      return plat::DefWindowProc(window, msg, wParam, lParam);
  }
}

struct StartBlock {
  JavaVM* vm = nullptr;
  EventSemaphore started;
  bool setUp = false;
};

void* ThreadBody(void* argument) {
  auto* start = static_cast<StartBlock*>(argument);
  JavaVM* vm = start->vm;
  Bridge& s = State();
  // Hidden and unpublished: no other process can find it and post it a pointer.
  const plat::WindowHandle window = plat::CreateWindow(nullptr, nullptr, WindowProc, nullptr);
  JNIEnv* env = nullptr;
  bool setUp = window != 0;
  if (setUp) {
    JavaVMAttachArgs args{JNI_VERSION_1_4, const_cast<char*>(kThreadName), nullptr};
    setUp = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) == JNI_OK;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.running = setUp;
    s.ending = false;
    s.env = setUp ? env : nullptr;
    s.window = setUp ? window : 0;
    s.threadId = setUp ? plat::CurrentThreadId() : 0;
  }
  start->setUp = setUp;
  start->started.Set();  // the block lives on the starter's stack: not touched after this
  if (setUp) {
    plat::Message message;
    for (;;) {
      const int got = plat::GetMessage(&message);
      if (got < 0) break;
      if (got == 0) {
        // Another process may post a quit to any thread; only our own ends the loop.
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.ending) break;
        continue;
      }
      plat::DispatchMessage(message);
    }
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.running = false;
      s.env = nullptr;
      s.window = 0;
      s.threadId = 0;
    }
    vm->DetachCurrentThread();
  }
  if (window) plat::DestroyWindow(window);
  return nullptr;
}

// Start lock held. Joins a thread that has decided to end; exactly one caller does.
void JoinEndedThread(Bridge& s) {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.threadHeld || s.running) return;
    thread = s.thread;
    s.threadHeld = false;
  }
  pthread_join(thread, nullptr);
}

// Start lock held, thread not running.
bool StartThread(Bridge& s, JNIEnv* env) {
  JoinEndedThread(s);
  auto start = std::make_unique<StartBlock>();
  if (!start->started.IsValid() || env->GetJavaVM(&start->vm) != JNI_OK) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_t thread;
  const bool created = pthread_create(&thread, &attributes, ThreadBody, start.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) return false;
  start->started.Wait();
  if (!start->setUp) {
    pthread_join(thread, nullptr);
    return false;
  }
  std::lock_guard<std::mutex> guard(s.lock);
  s.thread = thread;
  s.threadHeld = true;
  return true;
}

// Reserves an open on the running thread: its window, or 0 when it does not run or the table
// is full.
plat::WindowHandle ReserveOpen(Bridge& s) {
  std::lock_guard<std::mutex> guard(s.lock);
  if (!s.running || s.open.size() + s.reservedOpens >= kMaxOpenNodes) return 0;
  ++s.reservedOpens;
  return s.window;
}

void ReleaseOpen(Bridge& s) {
  std::lock_guard<std::mutex> guard(s.lock);
  --s.reservedOpens;
}

// Holds the start lock unless the caller is the receive thread itself.
class StartLockUnlessOnThread {
 public:
  explicit StartLockUnlessOnThread(Bridge& s) : s_(s), held_(!OnReceiveThread()) {
    if (held_) s_.startLock.Wait();
  }
  ~StartLockUnlessOnThread() {
    if (held_) s_.startLock.Release();
  }
  StartLockUnlessOnThread(const StartLockUnlessOnThread&) = delete;
  StartLockUnlessOnThread& operator=(const StartLockUnlessOnThread&) = delete;
  bool held() const { return held_; }

 private:
  Bridge& s_;
  const bool held_;
};

bool EnsureLocked(Bridge& s, JNIEnv* env) {
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.running) return true;
  }
  return StartThread(s, env);
}

}  // namespace

const BridgeBinding* Bind() {
  return BindBridge(&Receive);
}

bool EnsureReceiveThread(JNIEnv* env) {
  Bridge& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.running) return true;
  }
  StartLockUnlessOnThread hold(s);
  return EnsureLocked(s, env);
}

jlong OpenNode(JNIEnv* env, jobject object, jstring name) {
  if (!Bind() || !name) return 0;
  Bridge& s = State();
  plat::WindowHandle window;
  {
    // The start lock only while the thread is started: the reservation keeps it from ending
    // while the node is made, and no lock is held while this thread waits for it.
    StartLockUnlessOnThread hold(s);
    if (!EnsureLocked(s, env)) return 0;
    window = ReserveOpen(s);
  }
  if (!window) return 0;
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  JNISN_Record* record = nullptr;
  if (const char* chars = env->GetStringUTFChars(name, nullptr)) {
    record = new (std::nothrow) JNISN_Record(chars, env->NewGlobalRef(object), vm);
    env->ReleaseStringUTFChars(name, chars);
  }
  const bool usable = record && record->javaObject && record->nodeName;
  const intptr_t created = usable ? plat::SendMessage(window, kMsgBridgeCreateNode, 0,
                                                      reinterpret_cast<intptr_t>(record))
                                  : 0;
  ReleaseOpen(s);
  if (!created) {
    // Never a delete by name here: the name may belong to another open node.
    if (record) FreeRecord(env, record);
    return 0;
  }
  return reinterpret_cast<jlong>(record);
}

bool CloseNode(JNIEnv* env, jlong handle) {
  if (!handle) return false;
  auto* record = reinterpret_cast<JNISN_Record*>(handle);  // not touched before it is found
  Bridge& s = State();
  bool onThread;
  plat::WindowHandle window;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.open.find(record);
    if (it == s.open.end()) return false;
    s.open.erase(it);
    record->closing.store(true);
    onThread = s.threadId != 0 && s.threadId == plat::CurrentThreadId();
    window = s.window;
  }
  if (onThread) {
    // From inside a delivery: the thread deletes the node once the delivery has returned.
    if (plat::PostMessage(window, kMsgBridgeCloseNode, 0, reinterpret_cast<intptr_t>(record))) {
      return true;
    }
  } else {
    const intptr_t closed =
        plat::SendMessage(window, kMsgBridgeCloseNode, 0, reinterpret_cast<intptr_t>(record));
    if (closed == kClosedLastNode) {
      // Joined here, or already by an open that started the next thread meanwhile.
      SemaphoreLock hold(s.startLock);
      JoinEndedThread(s);
    }
    if (closed) return true;
  }
  // The thread is gone (it cannot be while a node is open, but a record must never leak its
  // node): delete it here.
  std::fprintf(stderr, "\nnodeglue: the receive thread is gone; node \"%s\" closed without it\n",
               record->nodeName ? record->nodeName : "");
  DestroyNode(env, record);
  std::lock_guard<std::mutex> guard(s.lock);
  --s.nodes;
  return true;
}

bool StopReceiveThread(uint32_t timeoutMs) {
  Bridge& s = State();
  if (!s.startLock.Wait(timeoutMs)) return false;
  bool stopped = true;
  pthread_t thread{};
  bool held;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    held = s.threadHeld;
    thread = s.thread;
    if (held && s.running) plat::PostMessage(s.window, kMsgBridgeEndThread, 0, 0);
  }
  if (held) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    stopped = pthread_timedjoin_np(thread, nullptr, &deadline) == 0;
    if (stopped) {
      std::lock_guard<std::mutex> guard(s.lock);
      s.threadHeld = false;
    }
  }
  s.startLock.Release();
  return stopped;
}

}  // namespace nodeglue
