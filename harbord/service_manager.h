// ServiceManager: the singleton whose presence tells the exit procedure that start-up got
// far enough to leave something to tear down, and the second step of start-up.
#pragma once

class ServiceManager {
 public:
  virtual ~ServiceManager();

  // Logs, registers as a service process (once per process) and, with doPrestartServices 1,
  // will start the configured services once the manager node exists.
  static void Initialize(int doPrestartServices);
};

// Created by WinMain before Initialize; deleted by exit_proc.
extern ServiceManager* g_serviceManager;
