// Reading one process's line of /proc/<pid>/stat: its state, parent and short name. Shared by
// the liveness test and the process snapshot.
#pragma once

#include <string>

#include "platform/process.h"

namespace plat {

// False when the process does not exist (any more) or its line cannot be read.
bool ReadProcessStat(ProcessId pid, char* state, ProcessId* parent, std::string* shortName);

}  // namespace plat
