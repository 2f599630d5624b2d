// The per-process run-time binding of the bus library: its entries looked up by name once,
// the library initialised once, and small wrappers with fallbacks for the optional entries.
#pragma once

#include <cstdint>

#include "noderuntime/ipc_library_name.h"
#include "qoripc/qoripc.h"

class DynamicLinkLibrary;

struct IpcBinding {
  DynamicLinkLibrary* library = nullptr;  // null while unbound

  // Required entries.
  int (*InitApplication)() = nullptr;
  int (*TermApplication)() = nullptr;
  void* (*AllocateMessage)(uint32_t) = nullptr;
  void (*FreeMessage)(void*) = nullptr;
  int (*EnqueueMessage)(void*) = nullptr;
  int (*SvcNodeExists)(const char*) = nullptr;
  uint32_t (*CreateSvcNode)(const char*, void*, QorReceiveCallback) = nullptr;
  int (*DeleteSvcNode)(const char*) = nullptr;
  // Optional entries: test each before use.
  uint32_t (*GetGlobalTimeout)(const char*, uint32_t) = nullptr;
  int (*SetGlobalTimeout)(uint32_t) = nullptr;
  int (*SetLocalSysName)(const char*) = nullptr;
  const char* (*LocalSysName)() = nullptr;
  int (*EnqueueMessage2)(void*, int) = nullptr;
  const uint8_t* (*Queue32LocalMACAddr)() = nullptr;
  const uint8_t* (*QKLocalUniqueID)() = nullptr;
  int (*EnqueueMessage4)(void*, int) = nullptr;
  int (*QKUseInputDesktop)(int) = nullptr;
  int (*Queue32SetFeatureFlags)(uint32_t) = nullptr;
  uint32_t (*Queue32GetFeatureFlags)() = nullptr;

  // What node creation hands to CreateSvcNode; set by a successful binding.
  QorReceiveCallback receive = nullptr;
  int useInputDesktop = 0;
};

// The process's binding (read it only after BindIpcLibrary returned true).
IpcBinding& Ipc();

// Loads the library, looks up its entries, initialises it once. True while bound; a failed
// attempt leaves nothing bound and the next call tries again.
bool BindIpcLibrary();
// Frees the library and clears every entry; the use-input-desktop flag stays. Returns 1.
int UnbindIpcLibrary();
// TermApplication when bound, then UnbindIpcLibrary.
void TerminateIpcLibrary();
// Stores the flag passed to QKUseInputDesktop at the next binding; returns BindIpcLibrary().
bool SetUseInputDesktop(int flag);

// Wrappers that bind first and fall back when the library or the entry is missing.
int NodeExists(const char* name);          // 0
const char* IpcLocalSysName();             // null
int IpcSetLocalSysName(const char* name);  // 0
uint32_t IpcGetFeatureFlags();             // 0
int IpcSetFeatureFlags(uint32_t flags);    // 0
const uint8_t* IpcLocalMACAddr();          // six zero bytes
const uint8_t* IpcLocalUniqueID();         // null
// Wrappers that do not bind.
int IpcEnqueueMessage(void* message);     // 0
int IpcSetGlobalTimeout(uint32_t value);  // 0
// 0 on success; the caller keeps its buffer. Without EnqueueMessage4, EnqueueMessage decides
// on a copy: 0 if it took it, else 255.
int IpcEnqueueMessage4(void* message);
