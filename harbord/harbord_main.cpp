// The harbord program: the Linux entry around WinMain.
#include <errno.h>

#include <cstdio>
#include <cstdlib>

#include "harbord/entry.h"
#include "harbord/manager_clock.h"
#include "platform/error.h"
#include "platform/message_queue.h"
#include "platform/signals.h"

int main() {
  // Test setups shorten the manager's waits; a malformed setting is refused, never half used.
  if (const char* text = std::getenv(kManagerLimitsVariable)) {
    ManagerLimits limits = Limits();
    if (ParseLimits(text, &limits)) {
      SetLimits(limits);
    } else {
      std::fprintf(stderr, "harbord: %s is malformed; the default limits stay\n",
                   kManagerLimitsVariable);
    }
  }
  // A daemon is stopped here with SIGTERM or Ctrl-C; both arrive as the quit message, the
  // same clean stop as a quit posted by the launcher.
  if (!plat::RouteTerminationSignalsToQuit()) {
    // Still useful without it: the launcher's quit message stops it cleanly all the same.
    std::fprintf(stderr, "harbord: SIGTERM and SIGINT will end it without a clean stop: %s\n",
                 plat::ErrorText(errno).c_str());
  }
  // The main thread's queue, and with it the endpoint other processes post through, exists
  // from now on, so a quit posted while start-up runs waits in the queue.
  plat::Message none;
  plat::PeekMessage(&none, false);
  return WinMain();
}
