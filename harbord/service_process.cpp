// Registration as a service process. Linux has no such call (a daemon outlives log-off
// anyway), so the lookup finds nothing and nothing happens; it is still made once, so that a
// platform that offers the entry gets it called.
#include "harbord/service_process.h"

#include <dlfcn.h>

#include <cstdint>

namespace {

// Set after the first attempt.
int g_serviceProcessFlag = 0;
int g_attempts = 0;

using RegisterServiceProcessFn = uint32_t (*)(uint32_t processId, uint32_t type);
constexpr uint32_t kCallingProcess = 0;
constexpr uint32_t kRegister = 1;

}  // namespace

void RegisterServiceProcessOnce() {
  if (g_serviceProcessFlag) return;
  g_serviceProcessFlag = 1;
  ++g_attempts;
  // Only among what is loaded already: the entry is never a reason to load a library.
  void* entry = dlsym(RTLD_DEFAULT, "RegisterServiceProcess");
  if (entry) reinterpret_cast<RegisterServiceProcessFn>(entry)(kCallingProcess, kRegister);
}

int ServiceProcessAttempts() {
  return g_attempts;
}
