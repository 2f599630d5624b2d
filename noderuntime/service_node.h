// ServiceNode: the base of a named node on the bus. It receives every delivery for the node
// on the node's thread, hands requests to CommandReceived and sends the replies, matches
// replies to the commands it sent, expires those whose reply does not come, runs a periodic
// hook, and sends commands synchronously or without waiting.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "noderuntime/command.h"
#include "noderuntime/semaphore.h"
#include "platform/message_queue.h"

// Posted to a thread that waits in Send when its command completes, to wake its fetch.
inline constexpr uint32_t kMsgCommandCompleted = 1258;

class ServiceNode {
 public:
  // Binds the bus library and registers the node on the calling thread, whose message loop
  // then receives its deliveries. The second and fourth arguments are not used. A node that
  // could not be registered is still usable: IsRegistered tells, and its sends fail at once.
  ServiceNode(const char* name, int unused1, int rawMode, int unused2, int active);
  virtual ~ServiceNode();
  ServiceNode(const ServiceNode&) = delete;
  ServiceNode& operator=(const ServiceNode&) = delete;

  // A received request; the reply carries the command's return code and outputs. Returning 0
  // asks the node's thread to quit. The default answers 1.
  virtual int CommandReceived(Command* command);
  virtual void LoopStarting() {}
  virtual void LoopEnded() {}
  // In raw mode every delivery comes here untouched; the default releases it.
  virtual void RawMessageReceived(void* message, uint32_t param);
  // Called every period (SetPeriod) under the pending lock; 0 asks the thread to quit.
  virtual int Periodic() { return 1; }
  // A message fetched while Send waits on this thread.
  virtual void DispatchWaitMessage(const plat::Message& message);

  const char* Name() const { return name_; }  // null when the library could not be bound
  bool IsRegistered() const { return handle_ != 0; }
  // Takes the node off the bus; 1 when it was not on it.
  int Unregister();
  int IsActive() const { return active_; }
  // Inactive nodes hold received requests; activating handles them, newest first.
  void SetActive(int flag);
  void SetPeriod(uint32_t ms);

  // Dispatches the calling thread's messages until the quit message.
  void MessageLoop();
  // SetActive(1), then MessageLoop().
  void Run();

  // The three sends return 0 only in raw mode (nothing done); otherwise 1, with the outcome
  // in the command's ReturnCode and outputs.
  // Waits for the reply by dispatching the calling thread's messages.
  int Send(Command* command);
  // Waits for the reply on the event.
  int SendWithEvent(Command* command, EventSemaphore* event);
  // Returns at once; with autoDelete the node destroys the command once it completes.
  int Post(Command* command, int autoDelete, int useEnqueue2);
  // Sends the reply that a handler deferred (SetReplyDeferred) and destroys the command.
  // False, keeping the command, when its reply was not deferred or cannot be built.
  bool SendDeferredReply(Command* command);

  void LockPending() { pendingLock_.Wait(); }
  void UnlockPending() { pendingLock_.Release(); }
  void LockReceive() { receiveLock_.Wait(); }
  void UnlockReceive() { receiveLock_.Release(); }

  // The bus's receive callback for this node: a delivered message (param its length) or a
  // tick (null message, param the elapsed milliseconds). Always 0.
  int Receive(void* message, uint32_t param);

 private:
  struct PendingEntry {
    Command* command;
    bool autoDelete;
    std::atomic<int>* done;  // set when a waiting sender's command completes
    plat::ThreadId waiter;   // woken with kMsgCommandCompleted; 0 when nobody waits
    EventSemaphore* event;
  };
  struct PostponedEntry {
    void* message;
    uint32_t param;
  };

  int SendCommand(Command* command, EventSemaphore* event, bool wait, bool autoDelete,
                  bool useEnqueue2);
  void Complete(const PendingEntry& entry);
  void ReceiveTick(uint32_t elapsed);
  void ReceiveRequest(void* message, uint32_t param);
  void ReceiveReply(void* message, uint32_t param, uint32_t sequence);
  void AnswerAuthorization(const void* request, uint32_t param);

  char* name_ = nullptr;
  uint32_t handle_ = 0;
  int raw_;
  int active_;
  std::list<PendingEntry> pending_;      // newest first
  std::list<PostponedEntry> postponed_;  // newest first
  uint32_t period_ = 0;
  uint32_t periodLeft_ = 0;
  MutexSemaphore pendingLock_;  // the pending list and the period
  MutexSemaphore receiveLock_;  // the postponed list; held while a request is handled
};

// The function that node creation hands to the bus: calls node->Receive.
int ReceiveCallback(void* node, void* message, uint32_t param);
