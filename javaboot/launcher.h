// The Java agent's launcher of harbord: puts the agent's bin directories at the head of PATH,
// finds and starts harbord as a child process, and later posts it the quit message.
#pragma once

#include <string>

namespace javaboot {

// Paths of bin directories live in buffers of this many characters, the zero included.
inline constexpr size_t kBinDirectoryBuffer = 1000;

// bundlePath + "/bin" when it fits its buffer and the bundle path is not empty; false
// otherwise (an empty bundle path names no bundle, and a path too long is never cut into
// another directory).
bool BinDirectory(const std::string& bundlePath, std::string* bin);

// The directories that are there, then the old value, joined with ':'. No empty element is
// ever made: one would put the current directory on the search path.
std::string SearchPathValue(const std::string& bin, const std::string& secondBin,
                            const std::string& oldPath);

// The command line that starts exactly this program: quoted as the manager quotes a program
// with a blank in its path. Empty when the command-line dialect cannot name it (a path with a
// blank and a double quote): nothing else is ever started in its place.
std::string ProgramCommandLine(const std::string& path);

// Both always true, as the Java side expects; what happened is printed and logged.
bool LoadSubagents(const std::string& secondBundlePath, const std::string& bundlePath);
bool CloseSvcMgr();

}  // namespace javaboot
