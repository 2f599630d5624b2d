// ServiceManagerNode: construction and teardown, the dispatch by the command table, and the
// requests held until the prestart has finished.
#include "harbord/manager_node.h"

#include <pthread.h>

#include <cstring>
#include <utility>

#include "harbord/log.h"
#include "harbord/manager_clock.h"
#include "harbord/manager_commands.h"
#include "harbord/prestart.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/window.h"

namespace {

constexpr const char kNodeName[] = "SvcMgr";
constexpr const char kVersionKey[] = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";
// Posted to the node's own window: run the held requests.
constexpr uint32_t kMsgRunHeldCommands = plat::kMsgApp + 0x101;

intptr_t HeldCommandsWindowProc(plat::WindowHandle window, uint32_t msg, uintptr_t, intptr_t) {
  if (msg == kMsgRunHeldCommands) {
    auto* node = static_cast<ServiceManagerNode*>(plat::WindowUserData(window));
    if (node) node->RunHeldCommands();
  }
  return 0;
}

CommandTable ProductCommands() {
  CommandTable table;
  RegisterManagerCommands(table);
  return table;
}

}  // namespace

// --- CommandTable ---

bool CommandTable::Register(uint32_t code, CommandHandler handler, uint32_t options) {
  if (!handler) return false;
  return entries_.emplace(code, Entry{handler, options}).second;
}

const CommandTable::Entry* CommandTable::Find(uint32_t code) const {
  auto it = entries_.find(code);
  return it == entries_.end() ? nullptr : &it->second;
}

void CommandTable::AddPeriodicHook(NodeHook hook) {
  if (hook) periodicHooks_.push_back(hook);
}

void CommandTable::AddStartHook(NodeHook hook) {
  if (hook) startHooks_.push_back(hook);
}

NodeRoom::~NodeRoom() = default;

// --- ServiceManagerNode ---

ServiceManagerNode::ServiceManagerNode(int doPrestartServices)
    : ServiceManagerNode(doPrestartServices, ProductCommands(), PrestartSources{}) {}

ServiceManagerNode::ServiceManagerNode(int doPrestartServices, CommandTable commands,
                                       PrestartSources sources)
    : ServiceNode(kNodeName, 1, 0, 0x8000, 1),
      commands_(std::move(commands)),
      sources_(std::move(sources)),
      services_(this) {
  Construct(doPrestartServices);
}

void ServiceManagerNode::Construct(int doPrestartServices) {
  nodeThread_ = static_cast<uint32_t>(plat::CurrentThreadId());
  heldWindow_ = plat::CreateWindow(nullptr, nullptr, HeldCommandsWindowProc, this);
  LogPrint("\nServiceManagerNode.constructor. service node name:%s", kNodeName);
  if (doPrestartServices == 1) {
    LogPrint("\nServiceManagerNode.calling prestartServices.");
    prestartServices();
    LogPrint("\nServiceManagerNode.calling prestartServices done.");
  } else {
    // Nothing will fill the table: nothing is held.
    SemaphoreLock lock(heldLock_);
    prestartComplete_ = true;
  }
  ReadVersions();
  LogPrint("\nServicemanagerNode: SvcMgr service node start up complete.Nalo Agent version is %d",
           version_);
}

void ServiceManagerNode::ReadVersions() {
  uint32_t value = 0;
  if (plat::ReadRegistryU32(kVersionKey, "Version", &value)) {
    version_ = static_cast<int32_t>(value);
    if (version_ <= 0) version_ = kDefaultVersion;
    prodVersion_ = version_;
    LogPrint("ServiceManagerNode.constructor.version is %d", version_);
  }
  if (plat::ReadRegistryU32(kVersionKey, "ProdVersion", &value)) {
    prodVersion_ = static_cast<int32_t>(value);
  }
  if (version_ <= 0) version_ = kDefaultVersion;
  if (prodVersion_ <= 0) prodVersion_ = version_;
}

void* ServiceManagerNode::PrestartThreadMain(void* node) {
  auto* self = static_cast<ServiceManagerNode*>(node);
  PrestartServicesThread(*self, self->sources_);
  return nullptr;
}

void ServiceManagerNode::prestartServices() {
  const int error = pthread_create(&prestartThread_, nullptr, PrestartThreadMain, this);
  if (error == 0) {
    prestartStarted_ = true;
    LogPrint("\nServiceManagerNode::prestartServices.PrestartServiceThread is started.");
  } else {
    LogPrint("\nUnable to start PrestartServiceThread, GetLastError:%d", error);
    // Nothing will ever fill the table or answer held requests: the prestart counts as
    // finished with no services, so that listings and starts are answered at once.
    SemaphoreLock lock(heldLock_);
    prestartComplete_ = true;
  }
  for (NodeHook hook : commands_.StartHooks()) hook(*this);
}

ServiceManagerNode::~ServiceManagerNode() {
  LogPrint("\nServicemanagerNode:Destructor!");
  // The prestart thread uses the table and this node: it is told to skip what is left and
  // joined before either goes.
  services_.RequestStop();
  if (prestartStarted_) pthread_join(prestartThread_, nullptr);
  prestartStarted_ = false;
  // Held requests are answered now (they will never run) rather than left to time out.
  AnswerHeldCommandsUnrun();
  services_.CleanUpServices();
  for (int slot = static_cast<int>(RoomSlot::kCount) - 1; slot >= 0; --slot) rooms_[slot].reset();
  if (heldWindow_) plat::DestroyWindow(heldWindow_);
}

int ServiceManagerNode::CommandReceived(Command* command) {
  const uint32_t code = command->CommandCode();
  LogPrint("\nServiceManagerNode::CommandReceived.command code:%d", static_cast<int>(code));
  const CommandTable::Entry* entry = commands_.Find(code);
  if (!entry) {
    command->SetReturnCode(RC_UNKNOWN_COMMAND);
    return 1;
  }
  if (entry->options & kCommandWaitsForPrestart) {
    SemaphoreLock lock(heldLock_);
    // Held requests keep their order: a new one waits behind any still held.
    if (!prestartComplete_ || draining_ || !held_.empty()) {
      command->SetReplyDeferred();
      held_.push_back(HeldCommand{command, entry->handler});
      return 1;
    }
  }
  entry->handler(*this, *command);
  return 1;
}

int ServiceManagerNode::Periodic() {
  for (NodeHook hook : commands_.PeriodicHooks()) hook(*this);
  return 1;
}

bool ServiceManagerNode::PrestartComplete() const {
  SemaphoreLock lock(const_cast<MutexSemaphore&>(heldLock_));
  return prestartComplete_;
}

bool ServiceManagerNode::PostNotice(Command* command) {
  if (!command) return false;
  return Post(command, 1, 0) != 0;
}

NodeRoom* ServiceManagerNode::Room(RoomSlot slot) const {
  const int index = static_cast<int>(slot);
  if (index < 0 || index >= static_cast<int>(RoomSlot::kCount)) return nullptr;
  return rooms_[index].get();
}

void ServiceManagerNode::SetRoom(RoomSlot slot, std::unique_ptr<NodeRoom> room) {
  const int index = static_cast<int>(slot);
  if (index < 0 || index >= static_cast<int>(RoomSlot::kCount)) return;
  rooms_[index] = std::move(room);
}

void ServiceManagerNode::processPostponedCmds() {
  LogPrint("\nServiceManagerNode::processPostponedCmds() entry!");
  bool anyHeld = false;
  {
    SemaphoreLock lock(heldLock_);
    prestartComplete_ = true;
    anyHeld = !held_.empty();
  }
  // The held requests run on the node's thread, like every other request, so that a handler
  // never runs beside another one or after the node is gone.
  if (anyHeld && !plat::PostMessage(heldWindow_, kMsgRunHeldCommands, 0, 0)) {
    LogPrint("\nServiceManagerNode::processPostponedCmds held requests could not be run.");
  }
}

void ServiceManagerNode::AnswerHeldCommandsUnrun() {
  std::deque<HeldCommand> unrun;
  {
    SemaphoreLock lock(heldLock_);
    unrun.swap(held_);
  }
  for (HeldCommand& held : unrun) {
    LogPrint("\nServiceManagerNode: the manager is stopping; request %d is answered unrun.",
             static_cast<int>(held.command->CommandCode()));
    held.command->SetReturnCode(RC_NOT_AVAILABLE);
    if (!SendDeferredReply(held.command)) delete held.command;
  }
}

void ServiceManagerNode::RunHeldCommands() {
  {
    SemaphoreLock lock(heldLock_);
    // A start waiting inside the drain dispatches messages: a nested drain would break the
    // arrival order, so the outer one carries on with whatever arrives meanwhile.
    if (draining_ || !prestartComplete_) return;
    draining_ = true;
  }
  for (;;) {
    HeldCommand held{};
    {
      SemaphoreLock lock(heldLock_);
      if (held_.empty()) {
        draining_ = false;
        return;
      }
      held = held_.front();
      held_.pop_front();
    }
    held.handler(*this, *held.command);
    if (!SendDeferredReply(held.command)) delete held.command;
  }
}
