// Binding the bus library at run time. The first binding happens on the main thread before
// other threads start; after that the binding is only read, so it takes no lock.
#include "noderuntime/ipc_binding.h"
#include "platform/byte_order.h"

#include <cstring>
#include <string>

#include "noderuntime/dynamic_link_library.h"
#include "noderuntime/message_format.h"

// The node runtime's receive function, in service_node.cpp.
int ReceiveCallback(void* node, void* message, uint32_t param);

namespace {

// This single process-wide binding is what Ipc() returns and every wrapper reads.
IpcBinding g_binding;

// The symbol's address is cast to the entry's own pointer type; a missing symbol leaves the entry
// null.
template <typename Fn>
void Look(DynamicLinkLibrary* library, const char* name, Fn* entry) {
  *entry = reinterpret_cast<Fn>(library->Symbol(name));
}

// Every entry and the library pointer go back to null, but the stored flag survives for the next
// binding.
void ClearEntries() {
  const int flag = g_binding.useInputDesktop;
  g_binding = IpcBinding();
  g_binding.useInputDesktop = flag;
}

}  // namespace

IpcBinding& Ipc() {
  return g_binding;
}

bool BindIpcLibrary() {
  IpcBinding& b = g_binding;
  // A library object only exists after a successful binding, because a failed attempt deletes it
  // below; so this returns without initialising again.
  if (b.library) return b.library->Module() != nullptr;
  // The name comes from IpcLibraryToLoad, and the constructor loads the library at once.
  b.library = new DynamicLinkLibrary(IpcLibraryToLoad().c_str());
  if (b.library->Module()) {
    DynamicLinkLibrary* l = b.library;
    Look(l, "InitApplication", &b.InitApplication);
    Look(l, "TermApplication", &b.TermApplication);
    Look(l, "AllocateMessage", &b.AllocateMessage);
    Look(l, "FreeMessage", &b.FreeMessage);
    Look(l, "EnqueueMessage", &b.EnqueueMessage);
    Look(l, "SvcNodeExists", &b.SvcNodeExists);
    Look(l, "CreateSvcNode", &b.CreateSvcNode);
    Look(l, "DeleteSvcNode", &b.DeleteSvcNode);
    Look(l, "GetGlobalTimeout", &b.GetGlobalTimeout);
    Look(l, "SetGlobalTimeout", &b.SetGlobalTimeout);
    Look(l, "SetLocalSysName", &b.SetLocalSysName);
    Look(l, "LocalSysName", &b.LocalSysName);
    Look(l, "EnqueueMessage2", &b.EnqueueMessage2);
    Look(l, "Queue32LocalMACAddr", &b.Queue32LocalMACAddr);
    Look(l, "QKLocalUniqueID", &b.QKLocalUniqueID);
    Look(l, "EnqueueMessage4", &b.EnqueueMessage4);
    Look(l, "QKUseInputDesktop", &b.QKUseInputDesktop);
    Look(l, "Queue32SetFeatureFlags", &b.Queue32SetFeatureFlags);
    Look(l, "Queue32GetFeatureFlags", &b.Queue32GetFeatureFlags);
    // Only these eight entries decide; the optional ones may stay null and are tested at each use.
    if (b.InitApplication && b.TermApplication && b.AllocateMessage && b.FreeMessage &&
        b.EnqueueMessage && b.SvcNodeExists && b.CreateSvcNode && b.DeleteSvcNode) {
      b.receive = ReceiveCallback;
      // The flag must reach the library before InitApplication; the tests expect "Desktop" logged
      // before "Init".
      if (b.QKUseInputDesktop) b.QKUseInputDesktop(b.useInputDesktop);
      b.InitApplication();
      return true;
    }
  }
  // Deleting the object frees the library it loaded. Clearing the entries makes the next call try
  // again from scratch.
  delete b.library;
  ClearEntries();
  return false;
}

int UnbindIpcLibrary() {
  // Deleting a null pointer does nothing, so unbinding when unbound only clears the entries.
  // TermApplication is not called here.
  delete g_binding.library;
  ClearEntries();
  return 1;
}

void TerminateIpcLibrary() {
  if (g_binding.library && g_binding.TermApplication) g_binding.TermApplication();
  UnbindIpcLibrary();
}

bool SetUseInputDesktop(int flag) {
  g_binding.useInputDesktop = flag;
  // When the library is already bound, the flag is only stored and reaches the library at the next
  // binding.
  return BindIpcLibrary();
}

int NodeExists(const char* name) {
  if (!BindIpcLibrary() || !g_binding.SvcNodeExists) return 0;
  return g_binding.SvcNodeExists(name);
}

const char* IpcLocalSysName() {
  if (!BindIpcLibrary() || !g_binding.LocalSysName) return nullptr;
  return g_binding.LocalSysName();
}

int IpcSetLocalSysName(const char* name) {
  if (!BindIpcLibrary() || !g_binding.SetLocalSysName) return 0;
  return g_binding.SetLocalSysName(name);
}

uint32_t IpcGetFeatureFlags() {
  if (!BindIpcLibrary() || !g_binding.Queue32GetFeatureFlags) return 0;
  return g_binding.Queue32GetFeatureFlags();
}

int IpcSetFeatureFlags(uint32_t flags) {
  if (!BindIpcLibrary() || !g_binding.Queue32SetFeatureFlags) return 0;
  return g_binding.Queue32SetFeatureFlags(flags);
}

const uint8_t* IpcLocalMACAddr() {
  // A zeroed static array gives callers six readable bytes even without the library.
  static const uint8_t kNoAddress[6] = {};
  if (!BindIpcLibrary() || !g_binding.Queue32LocalMACAddr) return kNoAddress;
  return g_binding.Queue32LocalMACAddr();
}

const uint8_t* IpcLocalUniqueID() {
  if (!BindIpcLibrary() || !g_binding.QKLocalUniqueID) return nullptr;
  return g_binding.QKLocalUniqueID();
}

// This wrapper does not bind: while unbound the entry is null and it returns 0.
int IpcEnqueueMessage(void* message) {
  return g_binding.EnqueueMessage ? g_binding.EnqueueMessage(message) : 0;
}

int IpcSetGlobalTimeout(uint32_t value) {
  return g_binding.SetGlobalTimeout ? g_binding.SetGlobalTimeout(value) : 0;
}

int IpcEnqueueMessage4(void* message) {
  // The caller keeps its buffer in this path too; the test passes a stack array here.
  if (g_binding.EnqueueMessage4) return g_binding.EnqueueMessage4(message, 0);
  // EnqueueMessage takes the buffer it accepts, but callers of this wrapper keep theirs: the
  // fallback hands over a copy, so that the caller's release never frees a buffer twice.
  if (!message || !g_binding.EnqueueMessage || !g_binding.AllocateMessage) return 255;
  // The total length is read from the message's first four bytes, so the copy holds exactly one
  // whole message.
  const uint32_t total = plat::LoadLe32(static_cast<const uint8_t*>(message));
  void* copy = g_binding.AllocateMessage(total);
  if (!copy) return 255;
  std::memcpy(copy, message, total);
  // A nonzero result means EnqueueMessage accepted the copy and owns it now; otherwise the copy is
  // freed here.
  if (g_binding.EnqueueMessage(copy)) return 0;
  g_binding.FreeMessage(copy);
  return 255;
}
