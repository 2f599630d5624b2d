// Commands 768 to 773 of "SvcMgr": the distributed configuration records. The store is
// created with the prestart and lives in the node's room until the node is destroyed.
#include "harbord/dist_config_commands.h"

#include <memory>

#include "harbord/directories.h"
#include "harbord/log.h"
#include "harbord/manager_commands.h"
#include "harbord/manager_node.h"
#include "noderuntime/ipc_binding.h"
#include "stores/bag_format.h"
#include "stores/dist_config.h"
#include "text/cmd_line.h"

namespace {

// The store's notices go out through the manager's own node.
class ManagerPeers : public DistConfigPeers {
 public:
  explicit ManagerPeers(ServiceManagerNode& node) : node_(node) {}
  bool NodePresent(const char* node) override { return NodeExists(node) != 0; }
  void Post(Command* command) override { node_.PostNotice(command); }

 private:
  ServiceManagerNode& node_;
};

void LogLine(const char* line) {
  LogPrint("%s", line);
}

class DistConfigRoom : public NodeRoom {
 public:
  explicit DistConfigRoom(ServiceManagerNode& node)
      : peers_(node), store_(DistConfigStorePath(), &peers_, &LogLine) {}
  DistConfigMgr& Store() { return store_; }

 private:
  ManagerPeers peers_;
  DistConfigMgr store_;
};

void CreateStore(ServiceManagerNode& node) {
  node.SetRoom(RoomSlot::kDistConfig, std::make_unique<DistConfigRoom>(node));
}

// Runs a handler of the store, or answers as an unknown code on a node without one.
void WithStore(ServiceManagerNode& node, Command& command,
               void (DistConfigMgr::*handler)(Command&)) {
  DistConfigMgr* store = NodeDistConfigMgr(node);
  if (!store) {
    command.SetReturnCode(RC_UNKNOWN_COMMAND);
    return;
  }
  (store->*handler)(command);
}

void HashcodeCheck(ServiceManagerNode& node, Command& command) {
  LogPrint("ServiceManagerNode::DoDistConfigMgrHashcodeCheck.Entry!\n");
  WithStore(node, command, &DistConfigMgr::HashcodeCheck);
}

void AddUpdateDelRecords(ServiceManagerNode& node, Command& command) {
  LogPrint("ServiceManagerNode::DoDistConfigMgrAddUpdateDelRecords.Entry!\n");
  WithStore(node, command, &DistConfigMgr::AddUpdateDelRecords);
}

void GetRecords(ServiceManagerNode& node, Command& command) {
  LogPrint("ServiceManagerNode::DoDistConfigMgrGetRecords.Entry!\n");
  WithStore(node, command, &DistConfigMgr::GetRecords);
}

void SubscribeRecord(ServiceManagerNode& node, Command& command) {
  LogPrint("ServiceManagerNode::DoDistConfigMgrSubscribeRecord.Entry!\n");
  WithStore(node, command, &DistConfigMgr::SubscribeRecord);
}

void GetAllRecords(ServiceManagerNode& node, Command& command) {
  // The return code stays as the request came.
  LogPrint("ServiceManagerNode::DoDistConfigMgrGetAllRecords.The method is empty!\n");
}

}  // namespace

std::string DistConfigStorePath() {
  const char* data = ProcessCmdLine().dataDirectory();
  std::string path = data ? data : "";
  // A data directory given on the command line may lack its final separator.
  if (!path.empty() && path.back() != '/') path += '/';
  return path + bag::kDcfgmgrStore.fileName;
}

DistConfigMgr* NodeDistConfigMgr(ServiceManagerNode& node) {
  auto* room = static_cast<DistConfigRoom*>(node.Room(RoomSlot::kDistConfig));
  return room ? &room->Store() : nullptr;
}

void RegisterDistConfigCommands(CommandTable& table) {
  table.Register(DistConfigMgr::kHashCheckCode, HashcodeCheck);
  table.Register(DistConfigMgr::kAddUpdateDeleteCode, AddUpdateDelRecords);
  table.Register(DistConfigMgr::kGetCode, GetRecords);
  table.Register(DistConfigMgr::kSubscribeCode, SubscribeRecord);
  table.Register(DistConfigMgr::kGetAllCode, GetAllRecords);
  table.Register(DistConfigMgr::kUnsubscribeCode, SubscribeRecord);
  table.AddStartHook(CreateStore);
}
