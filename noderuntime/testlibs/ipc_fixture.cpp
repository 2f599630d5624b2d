// A stand-in for the bus library, built in three variants for the binding tests: only the
// eight required entries (IPCFIX_REQUIRED), one required entry missing (IPCFIX_MISSING), and
// every entry (IPCFIX_FULL). Calls are logged to the environment variable IPCFIX_LOG, which
// outlives the library's unloading.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Log(const std::string& event) {
  const char* old = getenv("IPCFIX_LOG");
  std::string log = old ? old : "";
  if (!log.empty()) log += ' ';
  log += event;
  setenv("IPCFIX_LOG", log.c_str(), 1);
}

int g_accept = 1;

}  // namespace

// Fixture controls, not entries of the bus.
EXPORT void FixtureSetAccept(int accept) {
  g_accept = accept;
}

EXPORT int InitApplication() {
  Log("Init");
  return 1;
}
EXPORT int TermApplication() {
  Log("Term");
  return 1;
}
EXPORT void* AllocateMessage(uint32_t size) {
  return malloc(size);
}
EXPORT void FreeMessage(void* message) {
  free(message);
}
// Takes (and releases) what it accepts, as the real library does.
EXPORT int EnqueueMessage(void* message) {
  Log(g_accept ? "Enqueue" : "EnqueueRefused");
  if (g_accept) free(message);
  return g_accept;
}
EXPORT int SvcNodeExists(const char* name) {
  return strcmp(name, "present") == 0;
}
// The callback's own type: a call through a pointer of another function type is undefined.
EXPORT uint32_t CreateSvcNode(const char*, void*, int (*)(void*, void*, uint32_t)) {
  return 1;
}
#ifndef IPCFIX_MISSING
EXPORT int DeleteSvcNode(const char*) {
  return 1;
}
#endif

#ifdef IPCFIX_FULL
EXPORT uint32_t GetGlobalTimeout(const char*, uint32_t ms) {
  return ms;
}
EXPORT int SetGlobalTimeout(uint32_t) {
  return 1;
}
EXPORT int SetLocalSysName(const char*) {
  return 1;
}
EXPORT const char* LocalSysName() {
  return "fixture-host";
}
EXPORT int EnqueueMessage2(void* message, int) {
  return EnqueueMessage(message);
}
EXPORT const uint8_t* Queue32LocalMACAddr() {
  static const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  return mac;
}
EXPORT const uint8_t* QKLocalUniqueID() {
  static const uint8_t id[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  return id;
}
EXPORT int EnqueueMessage4(void*, int flag) {
  Log("Enqueue4(" + std::to_string(flag) + ")");
  return g_accept ? 0 : 9;
}
EXPORT int QKUseInputDesktop(int flag) {
  Log("Desktop(" + std::to_string(flag) + ")");
  return 1;
}
EXPORT int Queue32SetFeatureFlags(uint32_t) {
  return 1;
}
EXPORT uint32_t Queue32GetFeatureFlags() {
  return 0x55;
}
#endif
