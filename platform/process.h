// Processes: start a program from a command line, tell whether a process still runs, end it,
// wait for it without polling, and a snapshot of all processes with their parents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process_command_line.h"  // SplitCommandLine, JoinCommandLine

namespace plat {

using ProcessId = uint32_t;

// What a successful start gives back. On Linux the main thread's id is the process id.
struct StartedProcess {
  ProcessId processId = 0;
  uint32_t threadId = 0;
};

// Starts the program that a command line names. The line is split by the same dialect that
// the command line of a process is rebuilt in (SplitCommandLine), its first word is the
// program (a path as it stands; no search), the rest its arguments. The child gets no
// descriptors beyond 0-2, an empty signal mask and default handling of every signal, whatever
// the caller had; it runs in the caller's environment and current directory. showState is
// accepted and ignored (there are no windows to show). The child's pidfd is kept, so that a
// later reuse of its pid by another program is never mistaken for it. False when the line is
// malformed or the program cannot be executed (error gets the errno; the call reports an exec
// failure itself: no child is left behind that exits 127).
[[nodiscard]] bool StartProcess(const char* commandLine, int showState, StartedProcess* started,
                                int* error);

// Whether the process still runs. An ended child of ours counts as gone (it is reaped here, by
// its pid only: other code of the process, a JVM for one, reaps its own children). For our
// own children the answer comes from the kept pidfd, so a reused pid reads as gone.
bool IsProcessAlive(ProcessId pid);

// Waits up to timeoutMs (negative: without limit) for a child started by StartProcess to end,
// reaps it and gives its wait status (as waitpid reports it). False when it did not end in
// time (it is left running), or when pid is no child of StartProcess that is still unreaped.
[[nodiscard]] bool WaitProcessExit(ProcessId pid, int timeoutMs, int* waitStatus);

// Ends the process at once (SIGKILL; through the kept pidfd for our own children). False when
// it is already gone or cannot be signalled.
bool TerminateProcess(ProcessId pid);

// A descriptor that turns readable when the child ends, for WatchDescriptor (message_queue.h);
// owned by the platform layer, valid until the child has been reaped. -1 for a process that
// is not a child started by StartProcess, or that was already reaped.
int ProcessExitDescriptor(ProcessId pid);

struct ProcessEntry {
  ProcessId processId = 0;
  ProcessId parentId = 0;
  std::string executableName;  // the program's file name, without directory
};

// Every process of the machine, read from /proc. False when /proc cannot be read.
[[nodiscard]] bool SnapshotProcesses(std::vector<ProcessEntry>* processes);

// The executable search of the system: the running program's directory, then the current
// directory, then each directory of PATH (separated by ':'). "x.exe" and other Windows names
// are mapped once, as for libraries (library.h). A name with a directory is taken as it
// stands. Only regular files that may be executed are found. False when none is found.
[[nodiscard]] bool SearchExecutable(const char* name, std::string* path);

// Regular files of a directory whose names match a pattern of '*' and '?', without regard to
// letter case, sorted by name. False when the directory cannot be read.
[[nodiscard]] bool ListFiles(const char* directory, const char* pattern,
                             std::vector<std::string>* names);

}  // namespace plat
