// The library's exported entries: thin C shells over the bus's inner parts.
#include <cstdlib>

#include "qoripc/host_facts.h"
#include "qoripc/local_nodes.h"
#include "qoripc/node_files.h"
#include "qoripc/qoripc.h"
#include "qoripc/sender.h"

extern "C" {

int InitApplication(void) {
  return 1;
}

int TermApplication(void) {
  qoripc::DeleteAllNodes();
  // What was handed over still reaches its receivers, unless they do not read.
  qoripc::FlushOutgoing(2000);
  return 1;
}

uint32_t CreateSvcNode(const char* name, void* context, QorReceiveCallback receive) {
  return qoripc::CreateNode(name, context, receive);
}

int DeleteSvcNode(const char* name) {
  return qoripc::DeleteNode(name) ? 1 : 0;
}

int SvcNodeExists(const char* name) {
  return qoripc::NodeNameLive(name) ? 1 : 0;
}

// Every buffer comes from one allocator, so each release entry takes buffers of either
// allocation entry.
void* AllocateMessage(uint32_t size) {
  return std::malloc(size ? size : 1);
}
void FreeMessage(void* message) {
  std::free(message);
}
void* AllocMessageBuffer(uint32_t size) {
  return AllocateMessage(size);
}
void FreeMessageBuffer(void* message) {
  std::free(message);
}

int EnqueueMessage(void* message) {
  if (qoripc::SendMessage(static_cast<const uint8_t*>(message)) != 0) return 0;
  std::free(message);
  return 1;
}

int EnqueueMessage2(void* message, int) {
  return EnqueueMessage(message);
}

int EnqueueMessage3(void* message, int) {
  return qoripc::SendMessage(static_cast<const uint8_t*>(message)) == 0 ? 1 : 0;
}

int EnqueueMessage4(void* message, int) {
  return qoripc::SendMessage(static_cast<const uint8_t*>(message));
}

uint32_t GetGlobalTimeout(const char* destination, uint32_t defaultMs) {
  return qoripc::ReplyTimeout(destination, defaultMs);
}

int SetGlobalTimeout(uint32_t seconds) {
  qoripc::SetGlobalTimeoutSeconds(seconds);
  return 1;
}

const char* LocalSysName(void) {
  return qoripc::SystemName();
}
int SetLocalSysName(const char* name) {
  return qoripc::SetSystemName(name) ? 1 : 0;
}
const uint8_t* Queue32LocalMACAddr(void) {
  return qoripc::MacAddress();
}
const uint8_t* QKLocalUniqueID(void) {
  return qoripc::UniqueId();
}
int QKSetLocalUniqueID(const uint8_t* id) {
  return qoripc::SetUniqueId(id) ? 1 : 0;
}

// There is no input desktop to switch to: every process here is on the one desktop.
int QKUseInputDesktop(int) {
  return 1;
}

uint32_t Queue32GetFeatureFlags(void) {
  return qoripc::FeatureFlags();
}
int Queue32SetFeatureFlags(uint32_t flags) {
  qoripc::SetFeatureFlags(flags);
  return 1;
}

int IsNtHost(void) {
  return 1;
}
int IsSlowStartHost(void) {
  return qoripc::SlowStartHost() ? 1 : 0;
}

}  // extern "C"
