// Service: the configuration record of one service, and its start, stop and shutdown.
#include "harbord/service.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "harbord/log.h"
#include "harbord/manager_clock.h"
#include "harbord/process_identity.h"
#include "harbord/service_table.h"
#include "harbord/start_wait.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "platform/process.h"
#include "platform/process_stat.h"
#include "qoripc/qoripc.h"

namespace {

// A native command line holds at most this many characters.
constexpr size_t kMaxCommandLine = 323;
// The show state handed to StartProcess: kShowMinimized when the record carries SVC_MINIMIZED,
// otherwise this one.
constexpr int kShowHidden = 0;
constexpr int kShowMinimized = 6;

// Case-insensitive match: pinit never starts this service, IsAvailable asks only for its node, and
// the stop command answers 0 for it without looking it up.
bool IsNeverStopped(const std::string& name) {
  return strcasecmp(name.c_str(), kNeverStoppedServiceName) == 0;
}

// On such a host a start gets the longer limit, a native process that fails its wait is
// terminated, and TerminateChildProcesses does nothing.
bool SlowStartHost() {
  return IsSlowStartHost() != 0;
}

// An empty path is refused before stat, and directories or other non-regular files do not count as
// programs.
bool IsFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The program of a native service: found by the executable search, or else the name as a
// file path. False (errno in *error) when neither finds it.
bool ResolveProgram(const std::string& gathererName, std::string* resolved, int* error) {
  // The executable search goes first, so a program it finds wins over a file of the same name
  // reached through the plain path.
  if (!gathererName.empty() && plat::SearchExecutable(gathererName.c_str(), resolved)) return true;
  if (IsFile(gathererName)) {
    *resolved = gathererName;
    return true;
  }
  *error = errno ? errno : ENOENT;
  return false;
}

// Appends as much of text as still fits.
void AppendBounded(std::string* line, const std::string& text) {
  // Text is cut to the room left: with 320 of kMaxCommandLine used, only 3 characters of text are
  // added, so a late piece such as " /INIT" can be lost without notice.
  if (line->size() >= kMaxCommandLine) return;
  line->append(text, 0, kMaxCommandLine - line->size());
}

}  // namespace

// Every other member keeps its in-class default, so table_ is null and no prerequisite, stop check
// or sender is reachable until ServiceTable, a friend, fills it in.
Service::Service(uint8_t isJavaSubagent) : isJavaSubagent(isJavaSubagent) {}

Service::~Service() = default;

bool Service::NodeIsOnBus() const {
  return NodeExists(name.c_str()) != 0;
}

// A missing name or a missing table both mean no prerequisite.
Service* Service::Prerequisite() const {
  if (!PrereqSvcName || !table_) return nullptr;
  Service* prerequisite = table_->FindService(PrereqSvcName);
  // A service is never its own prerequisite, nor is a Java subagent anybody's: either would
  // make a start or an availability check go round for ever.
  if (prerequisite == this || (prerequisite && prerequisite->isJavaSubagent)) return nullptr;
  return prerequisite;
}

// Ids and counters are zeroed first so that the start at the end of pinit counts from nothing.
bool Service::pinit(ServiceTable& table, const ServiceRecord& configuration) {
  threadId = 0;
  processId = 0;
  LogPrint("\nService::pinit. start service.");
  startCount = 0;
  startDelay = 0;
  disabled = 0;
  isAgent = 0;
  record = configuration;
  name = record.name();
  if (name.empty()) {
    LogPrint("\nService::pinit. a record without a name is skipped.");
    return false;
  }
  // Only a Java subagent gets a prerequisite, and it is always the agent service.
  PrereqSvcName = isJavaSubagent ? kAgentServiceName : nullptr;
  if (PrereqSvcName) {
    LogPrint("\nService::pinit. the service %s has PrereqSvcName:%s.", name.c_str(), PrereqSvcName);
  }
  // Exact, case-sensitive match; the agent is stopped by posting stopCode to its node, not by a
  // quit message to a thread.
  if (name == kAgentServiceName) {
    isAgent = 1;
    stopCode = static_cast<int>(kCmdStopAgent);
  }
  LogPrint("\nService::pinit. start service %s ", name.c_str());
  // The service stays in the table even when the start below fails; false comes only from an empty
  // name.
  table.Insert(this);

  const uint32_t flags = record.flags();
  // An adopted service that already runs becomes preloaded, so StopService never stops it; one
  // that does not run is not started here.
  if (flags & SVC_ADOPT) {
    if (IsStarted()) {
      record.setFlags((flags & ~SVC_ADOPT) | SVC_PRELOADED);
      LogPrint("\nService::pinit.The service %s is started. ", name.c_str());
    } else {
      LogPrint("\nService::pinit.The service %s is not started. ", name.c_str());
    }
  } else if (flags & (SVC_PRELOADED | SVC_AUTOSTART)) {
    const bool started = IsStarted();
    LogPrint(
        "\nService::pinit.The service %s is supposed to be preloaded or initially "
        "run.IsStarted()=%d",
        name.c_str(), started ? 1 : 0);
    // The never-stopped service is not started here even when its node is absent.
    if (started || IsNeverStopped(name)) {
      LogPrint("\nService::pinit. service %s is already started.", name.c_str());
    } else {
      LogPrint("%s", "\nService::pinit.start service %");
      // initFlag 1 adds " /INIT" to a native command line; the outcome is ignored and pinit still
      // returns true.
      StartService(1);
    }
  }
  return true;
}

// Disabled is checked before built-in, so a disabled built-in service reports not started.
bool Service::IsStarted() const {
  if (disabled) return false;
  if (record.flags() & SVC_BUILTIN) return true;
  return NodeIsOnBus();
}

// Checks in order: disabled, built in, never-stopped (its node alone decides), node present,
// prerequisite available, then a subagent or a program that can be found.
bool Service::IsAvailable() const {
  if (disabled) return false;
  if (record.flags() & SVC_BUILTIN) return true;
  if (IsNeverStopped(name)) return NodeIsOnBus();
  if (NodeIsOnBus()) return true;
  if (PrereqSvcName) {
    const Service* prerequisite = Prerequisite();
    if (!prerequisite || !prerequisite->IsAvailable()) return false;
  }
  if (isJavaSubagent) return true;
  std::string resolved;
  int error = 0;
  return ResolveProgram(record.gathererName(), &resolved, &error);
}

int Service::StartService(int initFlag) {
  LogPrint("\nService::StartService %s ", name.c_str());
  // A built-in service succeeds without its count changing.
  if (record.flags() & SVC_BUILTIN) return 1;
  // A running service gets one more user; StopService counts it down and ends it only with the
  // last one.
  if (!disabled && NodeIsOnBus()) {
    ++startCount;
    LogPrint("\nService::StartService %s is started", name.c_str());
    return 1;
  }
  LogPrint("\nService::StartService %s is not started.", name.c_str());
  if (disabled) return 0;
  // Once the table reports a stop request, no new start is made.
  if (table_ && table_->StopRequested()) return 0;
  const bool slow = SlowStartHost();
  const uint32_t limit = slow ? Limits().slowStartWaitMs : Limits().startWaitMs;

  Service* prerequisite = nullptr;
  if (PrereqSvcName) {
    LogPrint("\nService::StartService start PrereqSvcName %s", PrereqSvcName);
    prerequisite = Prerequisite();
    if (prerequisite) {
      LogPrint("\nService::StartService find PrereqSvcName %s. start the service.", PrereqSvcName);
      // A failed prerequisite start fails this one; a prerequisite that cannot be found does not
      // stop the start from going on.
      if (!prerequisite->StartService(initFlag)) return 0;
    }
  }
  // A subagent is started by the agent, not as a process here; the prerequisite is passed so that
  // a failed start can count it down again.
  if (isJavaSubagent) return StartJavaSubagent(prerequisite);

  if (starting_) {
    // A request handled inside this service's own start wait: a second process would only
    // fight the first for the node, so wait for the first one instead.
    const StartWaitOutcome outcome = WaitForServiceNode(name, 0, limit, table_);
    // Needs both the node to appear and IsStarted, which is false if the service was disabled
    // during the wait.
    if (outcome == StartWaitOutcome::kNodeAppeared && IsStarted()) {
      ++startCount;
      return 1;
    }
    return 0;
  }

  std::string resolved;
  int error = 0;
  if (!ResolveProgram(record.gathererName(), &resolved, &error)) {
    LogPrint("returning false...%u %s", static_cast<unsigned>(error),
             record.gathererName().c_str());
    return 0;
  }
  LogPrint("\n Start service.GathererName= %s. Filename=%s", record.gathererName().c_str(),
           resolved.c_str());
  // A fresh process starts the count at 1 whatever it was before.
  startCount = 1;

  // Built as quoted program, a space and the record's arguments, each piece bounded so the whole
  // stays within kMaxCommandLine.
  std::string commandLine;
  AppendBounded(&commandLine, "\"");
  AppendBounded(&commandLine, resolved);
  AppendBounded(&commandLine, "\"");
  AppendBounded(&commandLine, " ");
  AppendBounded(&commandLine, record.arguments());
  if (initFlag == 1) AppendBounded(&commandLine, " /INIT");

  const int showState = (record.flags() & SVC_MINIMIZED) ? kShowMinimized : kShowHidden;
  plat::StartedProcess started;
  int spawnError = 0;
  if (!plat::StartProcess(commandLine.c_str(), showState, &started, &spawnError)) {
    LogPrint("SvcMgr::StartService %s did not start.", name.c_str());
    return 0;
  }
  threadId = started.threadId;
  processId = started.processId;
  // Kept so that IsSvcProcess can tell this process from a later one given the same pid.
  processStartTime_ = ProcessStartTime(processId);
  LogPrint("\nSvcMgr::StartService Started native service %s PID: %d TID: %d\n",
           commandLine.c_str(), static_cast<int>(processId), static_cast<int>(threadId));

  // starting_ is true only for this wait, so a start request for this service handled while the
  // wait dispatches messages waits too instead of spawning a second process.
  starting_ = true;
  const StartWaitOutcome outcome = WaitForServiceNode(name, processId, limit, table_);
  starting_ = false;
  // A kQuit outcome is a failure even when the node is present.
  if (outcome != StartWaitOutcome::kQuit && IsStarted()) return 1;

  LogPrint("SvcMgr::StartService %s did not start.", name.c_str());
  // The process is killed only on a slow-start host and only while the pid is still our child;
  // otherwise it keeps running and startCount stays 1.
  if (slow && IsSvcProcess()) plat::TerminateProcess(processId);
  return 0;
}

bool Service::StopService() {
  // A preloaded service is never stopped and its count never drops.
  if (record.flags() & SVC_PRELOADED) return true;
  // A count of 3 becomes 2 and nothing is stopped; 1 or 0 falls through and is cleared.
  if (startCount >= 2) {
    --startCount;
    return true;
  }
  startCount = 0;
  // The stop command goes to the agent's own node; without a sender it is deleted, and true is
  // returned either way.
  if (isAgent) {
    auto* stop = new Command(static_cast<uint32_t>(stopCode));
    stop->SetDestinationAddress(name.c_str());
    ServiceNode* sender = table_ ? table_->Sender() : nullptr;
    if (sender) {
      sender->Post(stop, 1, 0);
    } else {
      delete stop;
    }
    return true;
  }
  if (isJavaSubagent) return StopJavaSubagent();
  // False when no process was started, a stop was already posted, or the pid is no longer our
  // child.
  if (threadId == 0 || !IsSvcProcess()) return false;
  LogPrint("Service::StopService Attempting to stop service: %s PID:%d TID:%d", name.c_str(),
           static_cast<int>(processId), static_cast<int>(threadId));
  // threadId is cleared even if the post fails, so a later stop or shutdownService posts nothing;
  // processId stays for IsSvcProcess.
  const bool posted = plat::PostThreadMessage(threadId, plat::kMsgQuit, 0, 0);
  threadId = 0;
  return posted;
}

void Service::shutdownService() {
  // Only a service with outstanding starts is asked to end; the count is cleared without counting
  // down, and neither the agent nor a subagent gets a command here.
  if (startCount == 0) return;
  if (threadId != 0 && IsSvcProcess()) {
    LogPrint("\nService::shutdownService Attempting to shutdown service: %s at PID:%d TID:%d\n",
             name.c_str(), static_cast<int>(processId), static_cast<int>(threadId));
    plat::PostThreadMessage(threadId, plat::kMsgQuit, 0, 0);
    threadId = 0;
  }
  startCount = 0;
}

bool Service::IsSvcProcess() const {
  if (processId == 0 || !plat::IsProcessAlive(processId)) return false;
  // The pid may belong to a later process by now (our own child or not): only the process
  // that we started counts.
  if (processStartTime_ != 0 && ProcessStartTime(processId) != processStartTime_) {
    LogPrint("Service::IsSvcProcess FALSE Unable to find process id : %d",
             static_cast<int>(processId));
    return false;
  }
  // The process's own entry is read rather than a snapshot of every process: the stop asks
  // this of each service on every poll.
  char state = 0;
  plat::ProcessId parent = 0;
  std::string executableName;
  if (!plat::ReadProcessStat(processId, &state, &parent, &executableName)) {
    LogPrint("Service::IsSvcProcess FALSE Unable to find process id : %d",
             static_cast<int>(processId));
    return false;
  }
  // Only a process whose parent is this manager counts as ours.
  if (parent == static_cast<plat::ProcessId>(getpid())) return true;
  LogPrint("Service::IsSvcProcess FALSE for %s PID:%d Parent PID:%d", executableName.c_str(),
           static_cast<int>(processId), static_cast<int>(parent));
  return false;
}

int Service::StartJavaSubagent(Service* prerequisite) {
  // A preloaded subagent counts as started without asking the agent.
  if (record.flags() & SVC_PRELOADED) return 1;
  LogPrint("\nService::StartService. Started Java Subagent %s", name.c_str());
  ServiceNode* sender = table_ ? table_->Sender() : nullptr;
  Command start(kCmdStartService);
  start.SetDestinationAddress(kAgentServiceName);
  // The name is sent with its terminating null, hence size() + 1.
  start.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
  // Success needs a sender, a successful Send and a return code of 0 from the agent.
  if (sender && sender->Send(&start) && start.ReturnCode() == 0) return 1;
  LogPrint("\nService::StartService. rc!=0. Failed to start service %s", name.c_str());
  // Takes back the count that StartService gave the prerequisite before this start.
  if (prerequisite) prerequisite->StopService();
  return 0;
}

bool Service::StopJavaSubagent() {
  ServiceNode* sender = table_ ? table_->Sender() : nullptr;
  Command stop(kCmdStopService);
  stop.SetDestinationAddress(kAgentServiceName);
  stop.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
  const bool sent = sender && sender->Send(&stop);
  // The agent is counted down even when the send failed, balancing the count its start added.
  if (Service* prerequisite = Prerequisite()) prerequisite->StopService();
  return sent && stop.ReturnCode() == 0;
}

// Works from a snapshot of all processes rather than the table, so any child of this process is
// killed, however it was started.
void TerminateChildProcesses() {
  if (SlowStartHost()) return;
  std::vector<plat::ProcessEntry> processes;
  if (!plat::SnapshotProcesses(&processes)) return;
  const auto self = static_cast<plat::ProcessId>(getpid());
  for (const plat::ProcessEntry& entry : processes) {
    if (entry.parentId != self) continue;
    LogPrint("Service::TerminateChildProcesses() Abnormally killing process:%s PID: %d",
             entry.executableName.c_str(), static_cast<int>(entry.processId));
    plat::TerminateProcess(entry.processId);
  }
}
