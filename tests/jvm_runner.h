// Runs a scenario program of the JNI tests in a real virtual machine, with the staged
// libraries on java.library.path, and collects its standard output and error together.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/peer_process.h"
#include "testsupport/read_file.h"

namespace testing_support {

struct JvmRun {
  int status = -1;  // the wait status; -1 when it did not end in time (it is then killed)
  std::string output;
};

// java -Djava.library.path=<stage/bin> -Dharbor.bin=<stage/bin> -cp <classes> <mainClass>
// <args...>, in the current directory, with env added to ours.
inline JvmRun RunJvm(const std::string& mainClass, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}, int timeoutMs = 120000) {
  char outPath[] = "/tmp/qor-jvm-out-XXXXXX";
  const int fd = mkstemp(outPath);
  if (fd < 0) return JvmRun{};
  close(fd);
  const std::string bin = std::string(QOR_STAGE_DIR) + "/bin";
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "out=$1; shift; exec \"$@\" >\"$out\" 2>&1",
                                   "sh",
                                   outPath,
                                   QOR_JAVA,
                                   "-Djava.library.path=" + bin,
                                   "-Dharbor.bin=" + bin,
                                   "-cp",
                                   QOR_JNI_TEST_CLASSES,
                                   mainClass};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> environment = env;
#ifdef QOR_JVM_PRELOAD
  // The virtual machine uses SIGSEGV itself and never frees much of what it allocates.
  environment.push_back("LD_PRELOAD=" QOR_JVM_PRELOAD);
  environment.push_back("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0");
#endif
  JvmRun run;
  {
    PeerProcess java(argv, environment);
    run.status = java.Wait(timeoutMs);
  }
  run.output = testing_support::ReadWholeFile(outPath);
  unlink(outPath);
  return run;
}

inline bool ExitedWithZero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
