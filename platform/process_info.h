// Facts about the running process and its computer: command line, program file, current
// directory, environment, tick count, computer name.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// The command line as one string, rebuilt from /proc/self/cmdline in the system's own dialect
// (JoinCommandLine, process_command_line.h), so that CmdLine reads every argument as given.
const char* CommandLine();

// Absolute path of the running program; its directory with a trailing '/'.
std::string ProgramPath();
std::string ProgramDirectory();

[[nodiscard]] bool CurrentDirectory(std::string* dir);
[[nodiscard]] bool SetCurrentDirectory(const char* dir);

// Milliseconds of the monotonic clock, wrapping at 2^32.
uint32_t TickCount();

// The host name; empty on failure.
std::string ComputerName();

uint32_t CurrentProcessId();

// False when the variable is not set.
[[nodiscard]] bool GetEnv(const char* name, std::string* value);
// A null value removes the variable.
[[nodiscard]] bool SetEnv(const char* name, const char* value);

}  // namespace plat
