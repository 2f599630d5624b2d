// WinMain and exit_proc: the debug log, the single-instance mutex, the service manager and
// the main thread's message loop.
#include "harbord/entry.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "harbord/directories.h"
#include "harbord/log.h"
#include "harbord/manager_node.h"
#include "harbord/service_manager.h"
#include "platform/message_queue.h"
#include "platform/named_mutex.h"
#include "platform/process_info.h"

namespace {

constexpr const char kInstanceMutexName[] = "KEDRA_SVCMGR";

// Held for the life of the process; the kernel lets go of it when the process ends.
plat::NamedMutex* g_instanceMutex = nullptr;

void RunMessageLoop() {
  plat::Message msg;
  for (;;) {
    int got = plat::GetMessage(&msg);
    if (got == 0) return;
    if (got < 0) {
      LogPrint("\nharbord.GetMessage failed.\n");
      return;
    }
    plat::TranslateMessage(msg);
    plat::DispatchMessage(msg);
  }
}

}  // namespace

int WinMain() {
  const std::string logDirectory = LogDirectory();
  const std::string markerPath = logDirectory + "svcmgr.dbg";
  const std::string logPath = logDirectory + "svcmgr.log";
  if (access(markerPath.c_str(), F_OK) == 0) OpenLog(logPath);

  // The mutex is taken before the log is emptied, so that a second instance adds its lines
  // to the running instance's log rather than wiping it.
  bool alreadyExisted = false;
  std::unique_ptr<plat::NamedMutex> instance =
      plat::NamedMutex::Create(kInstanceMutexName, &alreadyExisted);
  if (instance && !alreadyExisted) EmptyLog();
  LogPrint("\n logDir =%s.", logDirectory.c_str());
  LogPrint("\nSvcMgr WinMain.Entry!\n");
  if (!instance) LogPrint("\nharbord.instance mutex %s could not be created.", kInstanceMutexName);
  if (alreadyExisted) {
    LogPrint("\nharbord is already started at another instance.");
    return 0;
  }
  g_instanceMutex = instance.release();

  std::string currentDirectory;
  if (plat::CurrentDirectory(&currentDirectory)) {
    LogPrint("\n harbord.current directory is %s.", currentDirectory.c_str());
  } else {
    LogPrint("\nharbord.GetCurrentDirectory failed (%d)\n", errno);
  }

  atexit(exit_proc);
  g_serviceManager = new ServiceManager;
  ServiceManager::Initialize(1);
  RunMessageLoop();
  // The teardown runs here rather than among the exit handlers: statics that the bus and the
  // platform layer made after exit_proc was registered are destroyed before it would run
  // there, and stopping the services and answering held requests needs them.
  exit_proc();
  return 0;
}

void exit_proc() {
  // Called at the end of WinMain and again by the exit handlers: the second call finds
  // nothing to do.
  static bool ran = false;
  if (ran) return;
  ran = true;
  LogPrint("\nexit_proc.Entry!\n");
  if (!g_serviceManager) return;
  if (svcmgr) {
    delete svcmgr;
    svcmgr = nullptr;
  }
  delete g_serviceManager;
  g_serviceManager = nullptr;
}
