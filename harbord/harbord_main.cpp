// The harbord program: the Linux entry around WinMain.
#include "harbord/entry.h"
#include "platform/message_queue.h"
#include "platform/signals.h"

int main() {
  // A daemon is stopped here with SIGTERM or Ctrl-C; both arrive as the quit message, the
  // same clean stop as a quit posted by the launcher.
  plat::RouteTerminationSignalsToQuit();
  // The main thread's queue, and with it the endpoint other processes post through, exists
  // from now on, so a quit posted while start-up runs waits in the queue.
  plat::Message none;
  plat::PeekMessage(&none, false);
  return WinMain();
}
