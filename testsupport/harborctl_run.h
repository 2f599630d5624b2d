// Runs the staged harborctl to its end from a test: its standard output and exit code.
#pragma once

#include <string>
#include <vector>

#include "testsupport/peer_process.h"

namespace testing_support {

using CtlRun = ProgramRun;

// args come after the program name.
inline CtlRun Harborctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(QOR_STAGE_DIR) + "/bin/harborctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunToEnd(argv);
}

}  // namespace testing_support
