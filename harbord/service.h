// Service: one agent service that the manager knows - its configuration record as stored and
// listed, and what it takes to start, stop and shut it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stores/service_record.h"

class ServiceTable;

// Command codes the manager sends: start and stop a Java subagent at the agent, stop the agent.
inline constexpr uint32_t kCmdStartService = 257;
inline constexpr uint32_t kCmdStopService = 258;
inline constexpr uint32_t kCmdStopAgent = 514;

// The name of the Java agent's own service and node, and of the service that is never stopped.
inline constexpr const char kAgentServiceName[] = "QORAgent";
inline constexpr const char kNeverStoppedServiceName[] = "DizEze";

class Service {
 public:
  // A service of no table yet, with a zeroed record. isJavaSubagent: 1 for one made from a
  // subagent property file, 0 for one from "svcmgr.ini".
  explicit Service(uint8_t isJavaSubagent);
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Takes the record, inserts the service into `table` (whose lock the caller
  // holds) and starts it when its flags ask for a start at prestart. False, inserting nothing,
  // when the record's name is empty.
  bool pinit(ServiceTable& table, const ServiceRecord& configuration);

  // Whether it runs: never when disabled, always when built in, else whether its node is on
  // the bus.
  bool IsStarted() const;
  // Whether it could be started (for the listing).
  bool IsAvailable() const;

  // Starts it, or counts one more user when it runs. initFlag 1: started by the prestart (a
  // native command line gets " /INIT"). A native start waits for the service's node, or for
  // the process to end, up to the start limit, dispatching the calling thread's messages.
  // Nonzero on success.
  int StartService(int initFlag);
  // Counts one user down, and asks it to end with the last one. True when done or not needed.
  bool StopService();
  // At manager shutdown: asks a service that the manager started to end.
  void shutdownService();
  // Whether processId is a live child of this process that is still the program we started.
  bool IsSvcProcess() const;

  const std::string& Name() const { return name; }
  uint32_t Flags() const { return record.flags(); }
  ServiceTable* Table() const { return table_; }

  // The record as stored, with the current flags (the listing sends it as it is), and its
  // name as read within its field.
  ServiceRecord record;
  std::string name;

  // Run-time state.
  uint8_t isJavaSubagent = 0;
  const char* PrereqSvcName = nullptr;  // "QORAgent" for a Java subagent, else null
  int isAgent = 0;                      // 1 when name is exactly "QORAgent"
  int stopCode = 0;                     // 514 for the agent
  uint32_t threadId = 0;                // main thread of the started process; 0 after a stop
  uint32_t processId = 0;               // the started process; kept after a stop
  uint32_t startCount = 0;              // outstanding starts
  int64_t startDelay = 0;               // seconds until a delayed start; 0 = none
  Service* next = nullptr;              // links of the table's ring
  Service* prev = nullptr;
  int disabled = 0;  // forced off: never started, never counted as started or available

 private:
  friend class ServiceTable;
  bool NodeIsOnBus() const;
  // The service named by PrereqSvcName, never this one nor a Java subagent; null if none.
  Service* Prerequisite() const;
  // The Java subagent's start and stop through the agent's node.
  int StartJavaSubagent(Service* prerequisite);
  bool StopJavaSubagent();

  ServiceTable* table_ = nullptr;
  uint64_t processStartTime_ = 0;  // of processId, to tell it from a later user of the pid
  bool starting_ = false;          // a native start waits for the node
};

// Ends every process whose parent is this process (not on a slow-start host).
void TerminateChildProcesses();
