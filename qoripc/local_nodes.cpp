// Local nodes and their delivery: the receiver posts each message to a hidden window of the
// node's creating thread, whose procedure then calls the node's receive callback there.
// Ticks are a timer of that same window, one per node.
#include "qoripc/local_nodes.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/message_queue.h"
#include "platform/process_info.h"
#include "platform/sync.h"
#include "platform/window.h"
#include "qoripc/frame.h"
#include "qoripc/node_files.h"
#include "qoripc/receiver.h"

namespace qoripc {
namespace {

constexpr uint32_t kMsgDeliver = plat::kMsgBusDeliver;

struct Node {
  std::string name;
  void* context = nullptr;
  QorReceiveCallback receive = nullptr;
  plat::WindowHandle window = 0;
  uint32_t lastTick = 0;
  TakenName taken;
};

struct NodeTable {
  std::mutex lock;
  uint32_t nextId = 1;
  std::unordered_map<uint32_t, Node> byId;
  std::unordered_map<std::string, uint32_t> byName;
  std::unordered_map<plat::ThreadId, plat::WindowHandle> threadWindows;
};

NodeTable& Table() {
  static NodeTable* table = new NodeTable;  // never destroyed: the receiver thread uses it
  return *table;
}

// Finds the node's callback for one call made outside the lock, so that the callback may
// create or delete nodes itself.
bool Target(uint32_t id, bool tick, void** context, QorReceiveCallback* receive,
            uint32_t* elapsed) {
  NodeTable& t = Table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto it = t.byId.find(id);
  if (it == t.byId.end()) return false;
  *context = it->second.context;
  *receive = it->second.receive;
  if (tick) {
    const uint32_t now = plat::TickCount();
    *elapsed = now - it->second.lastTick;
    it->second.lastTick = now;
  }
  return true;
}

intptr_t DeliveryProcedure(plat::WindowHandle, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  const uint32_t id = static_cast<uint32_t>(wParam);
  void* context = nullptr;
  QorReceiveCallback receive = nullptr;
  uint32_t elapsed = 0;
  if (msg == kMsgDeliver) {
    auto* message = reinterpret_cast<uint8_t*>(lParam);
    if (!Target(id, false, &context, &receive, &elapsed)) {
      std::free(message);  // the node was deleted while the message was on its way
      return 0;
    }
    receive(context, message, FrameLength(message));
  } else if (msg == plat::kMsgTimer) {
    if (Target(id, true, &context, &receive, &elapsed)) receive(context, nullptr, elapsed);
  }
  return 0;
}

// The delivery window of the calling thread, made on its first node. Caller holds the lock.
plat::WindowHandle ThreadWindow(NodeTable& t, plat::ThreadId self) {
  auto it = t.threadWindows.find(self);
  // A thread id can come back for a new thread after the old one ended with its windows.
  if (it != t.threadWindows.end() && plat::WindowThread(it->second) == self) return it->second;
  const plat::WindowHandle window =
      plat::CreateWindow(nullptr, nullptr, DeliveryProcedure, nullptr);
  if (window) t.threadWindows[self] = window;
  return window;
}

void Dismantle(uint32_t id, Node& node) {
  // Unlinking the socket file first keeps new senders from connecting while the accepted
  // connections are closed.
  unlink(node.taken.paths.socket.c_str());
  UnwatchNode(id);
  plat::KillTimer(node.window, id);
  ReleaseNodeName(&node.taken);
}

}  // namespace

uint32_t CreateNode(const char* name, void* context, QorReceiveCallback receive) {
  if (!name || !receive) return 0;
  Node node;
  if (!TakeNodeName(name, &node.taken)) return 0;
  node.name = name;
  node.context = context;
  node.receive = receive;
  node.lastTick = plat::TickCount();
  NodeTable& t = Table();
  uint32_t id;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    node.window = ThreadWindow(t, static_cast<plat::ThreadId>(plat::CurrentThreadId()));
    if (!node.window) {
      ReleaseNodeName(&node.taken);
      return 0;
    }
    id = t.nextId++;
    t.byName[node.name] = id;
    t.byId.emplace(id, node);
  }
  if (!plat::SetTimer(node.window, id, kTickIntervalMs, nullptr) ||
      !WatchNode(id, plat::WindowThread(node.window), node.taken.listenFd)) {
    DeleteNode(name);
    return 0;
  }
  return id;
}

bool DeleteNode(const char* name) {
  if (!name) return false;
  NodeTable& t = Table();
  uint32_t id;
  Node node;
  {
    std::lock_guard<std::mutex> guard(t.lock);
    auto named = t.byName.find(name);
    if (named == t.byName.end()) return false;
    id = named->second;
    t.byName.erase(named);
    auto it = t.byId.find(id);
    node = std::move(it->second);
    t.byId.erase(it);
  }
  Dismantle(id, node);
  return true;
}

void DeleteAllNodes() {
  std::vector<std::string> names;
  {
    NodeTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    for (const auto& [name, id] : t.byName) names.push_back(name);
  }
  for (const std::string& name : names) DeleteNode(name.c_str());
}

void DeliverToNode(uint32_t nodeId, uint8_t* message) {
  plat::WindowHandle window = 0;
  {
    NodeTable& t = Table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.byId.find(nodeId);
    if (it != t.byId.end()) window = it->second.window;
  }
  if (!window ||
      !plat::PostMessage(window, kMsgDeliver, nodeId, reinterpret_cast<intptr_t>(message))) {
    std::free(message);
  }
}

}  // namespace qoripc
