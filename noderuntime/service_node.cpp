// ServiceNode: receiving, replying, sending and expiring commands on the bus.
#include "noderuntime/service_node.h"
#include "platform/byte_order.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "noderuntime/ipc_binding.h"
#include "noderuntime/message_format.h"
#include "noderuntime/owned_text.h"
#include "platform/sync.h"

int ReceiveCallback(void* node, void* message, uint32_t param) {
  if (node) static_cast<ServiceNode*>(node)->Receive(message, param);
  return 0;
}

namespace {

plat::ThreadId Self() {
  return static_cast<plat::ThreadId>(plat::CurrentThreadId());
}

void Release(void* message) {
  FreeMessageBuffer(message);
}

}  // namespace

ServiceNode::ServiceNode(const char* name, int, int rawMode, int, int active)
    : raw_(rawMode), active_(active) {
  if (!BindIpcLibrary()) return;
  name_ = DuplicateText(name);
  if (name_ && Ipc().CreateSvcNode) handle_ = Ipc().CreateSvcNode(name_, this, Ipc().receive);
}

ServiceNode::~ServiceNode() {
  if (handle_ && Ipc().DeleteSvcNode) Ipc().DeleteSvcNode(name_);
  handle_ = 0;
  std::free(name_);
  name_ = nullptr;
  for (const PostponedEntry& entry : postponed_) Release(entry.message);
  postponed_.clear();
  // No reply can reach these commands any more. Their Completed is not called (it may look
  // at this node), but a sender still waiting for one is told, instead of waiting for ever.
  LockPending();
  std::list<PendingEntry> left;
  left.swap(pending_);
  UnlockPending();
  for (const PendingEntry& entry : left) {
    if (entry.autoDelete) {
      delete entry.command;  // nobody else holds it
    } else if (entry.done) {
      // Its sender is blocked until told, so the command is still alive. A posted command
      // without auto-delete may be gone already and is not touched.
      entry.command->SetReturnCode(RC_NO_NODE);
      entry.done->store(1);
      if (entry.event) entry.event->Set();
      if (entry.waiter && entry.waiter != Self()) {
        plat::PostThreadMessage(entry.waiter, kMsgCommandCompleted, 0, 0);
      }
    }
  }
}

int ServiceNode::CommandReceived(Command*) {
  return 1;
}

void ServiceNode::RawMessageReceived(void* message, uint32_t) {
  Release(message);
}

void ServiceNode::DispatchWaitMessage(const plat::Message& message) {
  plat::TranslateMessage(message);
  plat::DispatchMessage(message);
}

int ServiceNode::Unregister() {
  if (!handle_) return 1;
  handle_ = 0;
  return Ipc().DeleteSvcNode ? Ipc().DeleteSvcNode(name_) : 1;
}

void ServiceNode::SetActive(int flag) {
  if (!flag) {
    active_ = 0;
    return;
  }
  active_ = 1;
  LockReceive();
  while (!postponed_.empty()) {
    const PostponedEntry entry = postponed_.front();
    postponed_.pop_front();
    Receive(entry.message, entry.param);
  }
  UnlockReceive();
}

void ServiceNode::SetPeriod(uint32_t ms) {
  LockPending();
  period_ = ms;
  periodLeft_ = ms;
  UnlockPending();
}

void ServiceNode::MessageLoop() {
  LoopStarting();
  plat::Message message;
  while (plat::GetMessage(&message) > 0 && message.message != plat::kMsgQuit) {
    plat::TranslateMessage(message);
    plat::DispatchMessage(message);
  }
  LoopEnded();
}

void ServiceNode::Run() {
  SetActive(1);
  MessageLoop();
}

int ServiceNode::Send(Command* command) {
  return SendCommand(command, nullptr, true, false, false);
}

int ServiceNode::SendWithEvent(Command* command, EventSemaphore* event) {
  return SendCommand(command, event, true, false, false);
}

int ServiceNode::Post(Command* command, int autoDelete, int useEnqueue2) {
  return SendCommand(command, nullptr, false, autoDelete != 0, useEnqueue2 != 0);
}

int ServiceNode::SendCommand(Command* command, EventSemaphore* event, bool wait, bool autoDelete,
                             bool useEnqueue2) {
  if (raw_) return 0;
  command->SetReturnAddress(name_);
  if (!handle_) {
    command->SetReturnCode(RC_NO_NODE);
  } else if (uint8_t* message = command->BuildRequest(); !message) {
    command->SetReturnCode(RC_NO_MESSAGE);
  } else {
    if (Ipc().GetGlobalTimeout) {
      command->SetTimeout(
          Ipc().GetGlobalTimeout(command->DestinationAddress(), command->Timeout()));
    }
    std::atomic<int> done{0};
    const bool waiting = wait && !event;
    LockPending();
    pending_.push_front(
        PendingEntry{command, autoDelete, wait ? &done : nullptr, waiting ? Self() : 0, event});
    if (event) event->Reset();
    UnlockPending();

    int accepted = 0;
    if (useEnqueue2 && Ipc().EnqueueMessage2) {
      accepted = Ipc().EnqueueMessage2(message, 1);
    } else if (Ipc().EnqueueMessage) {
      accepted = Ipc().EnqueueMessage(message);
    }
    if (accepted) {
      if (!wait) return 1;
      if (event) {
        event->Wait();
        if (!done.load()) std::exit(1);
        return 1;
      }
      // Deliveries of this thread go on while we wait: the reply itself arrives that way
      // when this is the node's thread, and so do new requests for this node.
      while (!done.load()) {
        plat::Message fetched;
        if (plat::GetMessage(&fetched) == 0 || fetched.message == plat::kMsgQuit) std::exit(1);
        DispatchWaitMessage(fetched);
      }
      return 1;
    }

    bool stillPending = false;
    LockPending();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->command == command) {
        pending_.erase(it);
        stillPending = true;
        break;
      }
    }
    UnlockPending();
    if (Ipc().FreeMessage) {
      Ipc().FreeMessage(message);
    } else {
      Release(message);
    }
    // A tick on the node's thread may have expired the entry meanwhile: then it has been
    // completed already and must not be completed twice.
    if (!stillPending) return 1;
    command->SetReturnCode(RC_ENQUEUE_FAILED);
  }
  command->Completed();
  if (autoDelete) delete command;
  return 1;
}

void ServiceNode::Complete(const PendingEntry& entry) {
  entry.command->Completed();
  // Once done is set, a waiting sender may return and destroy the command and its event.
  if (entry.done) entry.done->store(1);
  if (entry.event) entry.event->Set();
  if (entry.waiter && entry.waiter != Self()) {
    plat::PostThreadMessage(entry.waiter, kMsgCommandCompleted, 0, 0);
  }
  if (entry.autoDelete) delete entry.command;
}

bool ServiceNode::SendDeferredReply(Command* command) {
  if (raw_) return false;
  LockReceive();
  uint8_t* reply = nullptr;
  if (command->IsReplyDeferred()) {
    command->SetReturnAddress(name_);
    reply = command->BuildReply();
  }
  if (!reply) {
    UnlockReceive();
    return false;
  }
  if (!IpcEnqueueMessage(reply)) Release(reply);
  delete command;
  UnlockReceive();
  return true;
}

int ServiceNode::Receive(void* message, uint32_t param) {
  if (raw_) {
    if (message) RawMessageReceived(message, param);
    return 0;
  }
  if (!message) {
    ReceiveTick(param);
    return 0;
  }
  // Everything below reads the message through checked views only: a message whose fields
  // do not fit its length is dropped here.
  msgfmt::ParsedMessage parsed;
  if (!parsed.Parse(message, param)) {
    Release(message);
    return 0;
  }
  switch (parsed.kind) {
    case msgfmt::kKindRequest:
      ReceiveRequest(message, param);
      return 0;
    case msgfmt::kKindReply:
    case msgfmt::kKindAuthReply:
    case msgfmt::kKindAuthReply2:
      ReceiveReply(message, param, parsed.sequence);
      return 0;
    case msgfmt::kKindAuthRequest:
    case msgfmt::kKindAuthRequest2:
      AnswerAuthorization(message, param);
      break;
    default:
      break;
  }
  Release(message);
  return 0;
}

void ServiceNode::ReceiveTick(uint32_t elapsed) {
  std::vector<PendingEntry> expired;
  LockPending();
  for (auto it = pending_.begin(); it != pending_.end();) {
    Command* command = it->command;
    if (command->Timeout() >= elapsed) {
      command->SetTimeout(command->Timeout() - elapsed);
      ++it;
    } else {
      command->SetReturnCode(RC_TIMED_OUT);
      expired.push_back(*it);
      it = pending_.erase(it);
    }
  }
  // Completing after the walk lets a Completed that sends again change the list safely.
  for (const PendingEntry& entry : expired) Complete(entry);
  int keepRunning = 1;
  if (period_) {
    if (periodLeft_ > elapsed) {
      periodLeft_ -= elapsed;
    } else {
      periodLeft_ = period_;
      keepRunning = Periodic();
    }
  }
  UnlockPending();
  if (!keepRunning) plat::PostQuitMessage(0);
}

void ServiceNode::ReceiveRequest(void* message, uint32_t param) {
  if (!active_) {
    LockReceive();
    postponed_.push_front(PostponedEntry{message, param});
    UnlockReceive();
    return;
  }
  auto* command = new Command(0);
  const bool parsed = command->ParseRequest(message, param);
  Release(message);
  if (!parsed) {
    delete command;
    return;
  }
  LockReceive();
  const int keepRunning = CommandReceived(command);
  if (command->IsReplyDeferred()) {
    UnlockReceive();  // the handler keeps the command for SendDeferredReply
  } else {
    command->SetReturnAddress(name_);
    uint8_t* reply = command->BuildReply();
    delete command;
    UnlockReceive();
    if (reply && !IpcEnqueueMessage(reply)) Release(reply);
  }
  if (!keepRunning) plat::PostQuitMessage(0);
}

void ServiceNode::ReceiveReply(void* message, uint32_t param, uint32_t sequence) {
  bool found = false;
  PendingEntry entry{};
  LockPending();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->command->Sequence() == sequence) {
      entry = *it;
      pending_.erase(it);
      found = true;
      break;
    }
  }
  UnlockPending();
  if (found) {
    entry.command->ParseReply(message, param);
    Complete(entry);
  }
  Release(message);  // a reply that nobody waits for is dropped
}

void ServiceNode::AnswerAuthorization(const void* request, uint32_t param) {
  using namespace msgfmt;
  ParsedMessage in;
  if (!Ipc().AllocateMessage || !in.Parse(request, param)) return;
  // The answer goes back to the asker: the addresses swap places. It carries no parameters,
  // and the parameter fields stay 0.
  MessageHeader h;
  if (!LayOutHeader(in.destinationAddressLength, in.returnAddressLength, 0, 0, &h)) return;
  h.kind = static_cast<uint8_t>(in.kind | 1);
  h.attribute = in.attribute;
  h.sequence = in.sequence;
  h.parmLengthsOffset = 0;
  h.parmDataOffset = 0;
  auto* m = static_cast<uint8_t*>(Ipc().AllocateMessage(h.totalLength));
  if (!m) return;
  EncodeHeader(h, m);
  EncodeAddresses(h, in.destinationAddress, in.returnAddress, m);
  if (!IpcEnqueueMessage(m)) {
    if (Ipc().FreeMessage) {
      Ipc().FreeMessage(m);
    } else {
      Release(m);
    }
  }
}
