// The entries of the local bus library libQORIPC32.so. Programs bind most of them by name at
// run time; AllocMessageBuffer, FreeMessageBuffer, IsNtHost and IsSlowStartHost are also
// linked at load time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORIPC_EXPORT __attribute__((visibility("default")))

// Called on the node's creating thread inside its message dispatching. With a message, param
// is its length and the callee owns it (releases it with FreeMessage). With a null message it
// is a tick and param is the milliseconds since the node's previous tick. Returns 0.
typedef int (*QorReceiveCallback)(void* context, void* message, uint32_t param);

QORIPC_EXPORT int InitApplication(void);
QORIPC_EXPORT int TermApplication(void);

// The node is a listening socket of this process until DeleteSvcNode; its deliveries and
// ticks come on the calling thread, which must run a message loop. 0 when the name is taken
// by a live node or the node cannot be made.
QORIPC_EXPORT uint32_t CreateSvcNode(const char* name, void* context, QorReceiveCallback receive);
QORIPC_EXPORT int DeleteSvcNode(const char* name);
QORIPC_EXPORT int SvcNodeExists(const char* name);

QORIPC_EXPORT void* AllocateMessage(uint32_t size);
QORIPC_EXPORT void FreeMessage(void* message);
QORIPC_EXPORT void* AllocMessageBuffer(uint32_t size);
QORIPC_EXPORT void FreeMessageBuffer(void* message);

// True: the library owns the message and delivers it to the node named by its destination
// address (at once, or from a bounded queue as that node reads: no call waits on a receiver
// that does not read, on a thread that owns a node). False: refused (no such node, a malformed
// message, the node's queue full); the caller still owns it.
QORIPC_EXPORT int EnqueueMessage(void* message);
QORIPC_EXPORT int EnqueueMessage2(void* message, int mode);
// The caller keeps its buffer: true on success.
QORIPC_EXPORT int EnqueueMessage3(void* message, int mode);
// The caller keeps its buffer: 0 on success, else one of the QORIPC_E_* codes.
QORIPC_EXPORT int EnqueueMessage4(void* message, int flag);

#define QORIPC_E_BAD_MESSAGE 1
#define QORIPC_E_NO_NODE 2
#define QORIPC_E_SEND_FAILED 3

QORIPC_EXPORT uint32_t GetGlobalTimeout(const char* destination, uint32_t defaultMs);
QORIPC_EXPORT int SetGlobalTimeout(uint32_t seconds);

QORIPC_EXPORT const char* LocalSysName(void);
QORIPC_EXPORT int SetLocalSysName(const char* name);
QORIPC_EXPORT const uint8_t* Queue32LocalMACAddr(void);
QORIPC_EXPORT const uint8_t* QKLocalUniqueID(void);
QORIPC_EXPORT int QKSetLocalUniqueID(const uint8_t* id);
QORIPC_EXPORT int QKUseInputDesktop(int flag);
QORIPC_EXPORT uint32_t Queue32GetFeatureFlags(void);
QORIPC_EXPORT int Queue32SetFeatureFlags(uint32_t flags);

QORIPC_EXPORT int IsNtHost(void);
QORIPC_EXPORT int IsSlowStartHost(void);

#ifdef __cplusplus
}
#endif
