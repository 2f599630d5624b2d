// Binding the bus library for the bridge. Java threads call the exports at any time, so the
// first binding is made under a lock; once made it is only read.
#include "nodeglue/bridge_binding.h"

#include <atomic>
#include <mutex>

#include "noderuntime/dynamic_link_library.h"
#include "noderuntime/ipc_library_name.h"

namespace nodeglue {
namespace {

// A function-local static, so the lock exists on first use whatever the order of static
// initialisation.
std::mutex& BindLock() {
  static std::mutex* lock = new std::mutex;  // never destroyed: an export may run at exit
  return *lock;
}

// The one binding of the process; g_bound points to it only once it is fully filled and
// initialised, and is null otherwise.
BridgeBinding g_binding;
std::atomic<const BridgeBinding*> g_bound{nullptr};

template <typename Fn>
bool Look(const DynamicLinkLibrary& library, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(library.Symbol(name));
  return *entry != nullptr;
}

// True when every required entry is there; the optional ones stay null when missing.
bool LookUpEntries(BridgeBinding* b) {
  const DynamicLinkLibrary& l = *b->library;
  // Every required lookup runs before any result is checked.
  const bool required[] = {
      Look(l, "InitApplication", &b->InitApplication),
      Look(l, "TermApplication", &b->TermApplication),
      Look(l, "AllocateMessage", &b->AllocateMessage),
      Look(l, "FreeMessage", &b->FreeMessage),
      Look(l, "EnqueueMessage", &b->EnqueueMessage),
      Look(l, "SvcNodeExists", &b->SvcNodeExists),
      Look(l, "CreateSvcNode", &b->CreateSvcNode),
      Look(l, "DeleteSvcNode", &b->DeleteSvcNode),
  };
  Look(l, "GetGlobalTimeout", &b->GetGlobalTimeout);
  Look(l, "SetGlobalTimeout", &b->SetGlobalTimeout);
  Look(l, "LocalSysName", &b->LocalSysName);
  Look(l, "SetLocalSysName", &b->SetLocalSysName);
  Look(l, "Queue32LocalMACAddr", &b->Queue32LocalMACAddr);
  Look(l, "QKLocalUniqueID", &b->QKLocalUniqueID);
  Look(l, "QKSetLocalUniqueID", &b->QKSetLocalUniqueID);
  Look(l, "Queue32GetFeatureFlags", &b->Queue32GetFeatureFlags);
  Look(l, "Queue32SetFeatureFlags", &b->Queue32SetFeatureFlags);
  Look(l, "EnqueueMessage4", &b->EnqueueMessage4);
  Look(l, "EnqueueMessage3", &b->EnqueueMessage3);
  Look(l, "EnqueueMessage2", &b->EnqueueMessage2);
  Look(l, "QKUseInputDesktop", &b->QKUseInputDesktop);
  // For example, with only FreeMessage missing, the fourth element is false and the binding fails.
  for (bool present : required) {
    if (!present) return false;
  }
  return true;
}

}  // namespace

const BridgeBinding* BindBridge(QorReceiveCallback receive) {
  // The acquire load pairs with the release store below, so a caller that sees the pointer also
  // sees every entry and receive.
  if (const BridgeBinding* bound = g_bound.load(std::memory_order_acquire)) return bound;
  std::lock_guard<std::mutex> guard(BindLock());
  // A second check under the lock: two threads may both have seen null, and only the first loads
  // the library.
  if (const BridgeBinding* bound = g_bound.load(std::memory_order_relaxed)) return bound;
  // Clears the entries so nothing from an earlier failed attempt remains.
  g_binding = BridgeBinding();
  g_binding.library = new DynamicLinkLibrary(IpcLibraryToLoad().c_str());
  // On failure g_bound stays null, so the next call tries again.
  if (!g_binding.library->Module() || !LookUpEntries(&g_binding)) {
    delete g_binding.library;
    g_binding = BridgeBinding();
    return nullptr;
  }
  g_binding.receive = receive;
  g_binding.InitApplication();
  g_bound.store(&g_binding, std::memory_order_release);
  return &g_binding;
}

const BridgeBinding* BoundBridge() {
  return g_bound.load(std::memory_order_acquire);
}

void UnbindBridge() {
  std::lock_guard<std::mutex> guard(BindLock());
  // Cleared before the library is freed, so later BoundBridge calls get null; a later BindBridge
  // may bind again.
  g_bound.store(nullptr, std::memory_order_release);
  delete g_binding.library;
  g_binding = BridgeBinding();
}

}  // namespace nodeglue
