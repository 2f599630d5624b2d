// Which file the run-time binding of the bus library loads: one rule for every binding of the
// process (the node runtime's and the Java bridge's).
#pragma once

#include <string>

// "QORIPC32.DLL" unless changed before the first binding (tests point it at fixture
// libraries); a non-empty $QOR_IPC_LIBRARY wins over both.
void SetIpcLibraryName(const char* name);
std::string IpcLibraryToLoad();
