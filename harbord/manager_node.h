// ServiceManagerNode: the node "SvcMgr" - the table of the command codes it answers and their
// dispatch, the requests held until the prestart has finished, the version values, the
// period, and the state the command rooms keep for the node's life.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harbord/service_table.h"
#include "noderuntime/command.h"
#include "noderuntime/semaphore.h"
#include "noderuntime/service_node.h"

class ServiceManagerNode;

// Return codes of the manager's own.
inline constexpr uint32_t RC_NOT_AVAILABLE = 0xFFFF0001;  // nothing listed, or sender remote
inline constexpr uint32_t RC_START_FAILED = 0xFFFF0003;   // the service did not start
// The code every unknown command gets.
inline constexpr uint32_t RC_UNKNOWN_COMMAND = 1;

// Options of a registered command code.
inline constexpr uint32_t kCommandRunsAtOnce = 0;
// Until the prestart has finished the request is held (its reply deferred); then the held
// requests run on the node's thread, in arrival order, and each is answered once.
inline constexpr uint32_t kCommandWaitsForPrestart = 1;

// The one shape of every command handler. It runs on the node's thread, under the node's
// receive lock, possibly nested inside another handler's wait. It reads the command's inputs
// (outside input: see command_parms.h), sets the return code and adds output parameters; the
// reply goes out when it returns. A handler that answers later calls
// command.SetReplyDeferred(), keeps the command, and hands it to node.SendDeferredReply(),
// which sends the reply and destroys it (or deletes it unanswered when the node goes away:
// a room keeps such commands in its NodeRoom, whose destructor frees them).
using CommandHandler = void (*)(ServiceManagerNode& node, Command& command);
// A hook of a room that runs on the node's thread: at each period, or once at start.
using NodeHook = void (*)(ServiceManagerNode& node);

// Which handler answers which code. Each room of the manager registers its codes in its own
// RegisterXxxCommands(CommandTable&) (manager_commands.h), so a new code is one line in the
// room's file, never a change of the dispatch.
class CommandTable {
 public:
  struct Entry {
    CommandHandler handler = nullptr;
    uint32_t options = kCommandRunsAtOnce;
  };

  // False, keeping the first, when the code already has a handler (or handler is null).
  bool Register(uint32_t code, CommandHandler handler, uint32_t options = kCommandRunsAtOnce);
  // Null for a code nobody registered: it is answered with RC_UNKNOWN_COMMAND.
  const Entry* Find(uint32_t code) const;

  // Runs at every period of the node (Periodic), in registration order.
  void AddPeriodicHook(NodeHook hook);
  // Runs once at the end of the node's construction, after the prestart thread was started
  // (rooms create their NodeRoom here), in registration order.
  void AddStartHook(NodeHook hook);

  const std::vector<NodeHook>& PeriodicHooks() const { return periodicHooks_; }
  const std::vector<NodeHook>& StartHooks() const { return startHooks_; }

 private:
  std::map<uint32_t, Entry> entries_;
  std::vector<NodeHook> periodicHooks_;
  std::vector<NodeHook> startHooks_;
};

// State that a room keeps for the node's life (the distributed configuration store, the
// registration subscribers, held commands ...). The node destroys its rooms after every
// service has stopped and before it leaves the bus, in reverse slot order.
class NodeRoom {
 public:
  virtual ~NodeRoom();
};

enum class RoomSlot : int {
  kDistConfig = 0,
  kRegistrations,
  kReboot,
  kDelayedStart,
  kJavaSubagents,
  kSpare1,
  kSpare2,
  kCount
};

// Where the prestart reads the configuration from; empty names the installation's own
// directories (BinDirectory, ExtensionsDirectory).
struct PrestartSources {
  std::string binDirectory;
  std::string extensionsDirectory;
};

class ServiceManagerNode : public ServiceNode {
 public:
  static constexpr int32_t kDefaultVersion = 610100000;

  // Registers "SvcMgr" on the calling thread (whose message loop then serves it), answers
  // the product's commands (RegisterManagerCommands) and, with doPrestartServices 1, starts
  // the prestart thread over the installation's configuration.
  explicit ServiceManagerNode(int doPrestartServices);
  // The same with a table and sources of the caller's (tests).
  ServiceManagerNode(int doPrestartServices, CommandTable commands, PrestartSources sources);
  // Stops the prestart (remaining starts are skipped; the thread is joined), answers or frees
  // every held request, stops every service, destroys the rooms, leaves the bus.
  ~ServiceManagerNode() override;

  // Logs the code and dispatches by the table. Always 1.
  int CommandReceived(Command* command) override;
  // Runs the rooms' periodic hooks. Always 1.
  int Periodic() override;

  int32_t Version() const { return version_; }
  int32_t ProdVersion() const { return prodVersion_; }
  ServiceTable& Services() { return services_; }
  const CommandTable& Commands() const { return commands_; }

  // True from the moment the prestart has created and started every configured service.
  bool PrestartComplete() const;

  // Sends a command to another node without waiting; the node destroys it after its reply, a
  // time-out or a failure (notices to subscribers, the agent's stop). False when it could not
  // be handed to the bus (the command is destroyed then too).
  bool PostNotice(Command* command);

  // A room's state; null until the room set it.
  NodeRoom* Room(RoomSlot slot) const;
  // Replaces (destroying) the slot's state.
  void SetRoom(RoomSlot slot, std::unique_ptr<NodeRoom> room);

  // Called once by the prestart thread after every service exists: from then on held
  // requests stop being held, and those held so far run on the node's thread in order.
  void processPostponedCmds();
  // Runs the held requests in arrival order (on the node's thread, from its window).
  void RunHeldCommands();

 private:
  struct HeldCommand {
    Command* command;
    CommandHandler handler;
  };

  void Construct(int doPrestartServices);
  void prestartServices();
  static void* PrestartThreadMain(void* node);
  // Answers every held request with RC_NOT_AVAILABLE without running it (the node is going).
  void AnswerHeldCommandsUnrun();
  void ReadVersions();

  int32_t version_ = 0;
  int32_t prodVersion_ = 0;
  CommandTable commands_;
  PrestartSources sources_;
  ServiceTable services_;
  std::unique_ptr<NodeRoom> rooms_[static_cast<int>(RoomSlot::kCount)];

  // The held requests, the prestart's completion and the drain state, under heldLock_ (taken
  // before the service table's lock, never after it).
  MutexSemaphore heldLock_;
  std::deque<HeldCommand> held_;
  bool prestartComplete_ = false;
  bool draining_ = false;
  uint32_t nodeThread_ = 0;
  uint64_t heldWindow_ = 0;  // the node thread's window that runs the held requests
  pthread_t prestartThread_{};
  bool prestartStarted_ = false;
};
