// ServiceManager: the singleton whose presence tells the exit procedure that start-up got
// far enough to leave something to tear down, and the second step of start-up.
#pragma once

class ServiceManagerNode;

class ServiceManager {
 public:
  virtual ~ServiceManager();

  // Logs, registers as a service process (once per process), creates the manager node "SvcMgr"
  // (with doPrestartServices 1 its prestart thread starts the configured services) and sets
  // its period.
  static void Initialize(int doPrestartServices);
};

// Created by WinMain before Initialize; deleted by exit_proc.
extern ServiceManager* g_serviceManager;
// The manager node; set by Initialize, destroyed and cleared by exit_proc.
extern ServiceManagerNode* svcmgr;
