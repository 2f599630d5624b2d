// The name of the bus library that a binding loads.
#include "noderuntime/ipc_library_name.h"

#include "platform/process_info.h"

namespace {

constexpr char kDefaultName[] = "QORIPC32.DLL";

std::string& ConfiguredName() {
  static std::string* name = new std::string(kDefaultName);  // never destroyed: read at unload
  return *name;
}

}  // namespace

void SetIpcLibraryName(const char* name) {
  ConfiguredName() = name ? name : kDefaultName;
}

std::string IpcLibraryToLoad() {
  std::string fromEnvironment;
  if (plat::GetEnv("QOR_IPC_LIBRARY", &fromEnvironment) && !fromEnvironment.empty()) {
    return fromEnvironment;
  }
  return ConfiguredName();
}
