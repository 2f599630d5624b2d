// Runs the staged harborctl to its end from a test: its standard output and exit code.
#pragma once

#include <sys/wait.h>

#include <string>
#include <vector>

#include "testsupport/peer_process.h"

namespace testing_support {

struct CtlRun {
  int exitCode = -1;
  std::string out;
};

// args after the program name; the program is stage/bin/harborctl unless `program` is given.
inline CtlRun Harborctl(const std::vector<std::string>& args, const std::string& program = "") {
  std::vector<std::string> argv{program.empty() ? std::string(QOR_STAGE_DIR) + "/bin/harborctl"
                                                : program};
  argv.insert(argv.end(), args.begin(), args.end());
  PeerProcess process(argv);
  CtlRun run;
  for (std::string line = process.ReadLine(); !line.empty(); line = process.ReadLine()) {
    run.out += line + "\n";
  }
  const int status = process.Wait();
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace testing_support
