// The process-wide CmdLine and the directories built from its install root.
#include "harbord/directories.h"

#include "harbord/log.h"
#include "text/cmd_line.h"

const CmdLine& ProcessCmdLine() {
  static CmdLine line(1);
  return line;
}

namespace {

// Built here, with the other static objects, so that the command line is read before any
// thread exists.
[[maybe_unused]] const CmdLine& g_builtBeforeEntry = ProcessCmdLine();

std::string UnderInstallRoot(const char* sub) {
  const char* root = ProcessCmdLine().installRoot();
  return std::string(root ? root : "/") + sub;
}

}  // namespace

std::string BinDirectory() {
  std::string dir = UnderInstallRoot("bin/");
  LogPrint("\nbin=%s.", dir.c_str());
  return dir;
}

std::string LogDirectory() {
  return UnderInstallRoot("log/");
}

std::string ExtensionsDirectory() {
  std::string dir = UnderInstallRoot("classes/extensions/");
  LogPrint("\next=%s.", dir.c_str());
  return dir;
}
