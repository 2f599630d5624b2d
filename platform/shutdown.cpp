// The shutdown stand-in: the configured command is started with the kind's word and awaited.
#include "platform/shutdown.h"

#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/process.h"
#include "platform/runtime.h"

namespace plat {
namespace {

// Always returns false, so a caller can report a failure with a single return; the reason is
// stored only when why is non-null.
bool Fail(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

}  // namespace

const char* ShutdownWord(ShutdownKind kind) {
  switch (kind) {
    case ShutdownKind::kReboot:
      return "reboot";
    case ShutdownKind::kPowerOff:
      return "poweroff";
    case ShutdownKind::kShutdown:
      return "shutdown";
  }
  // Reached only for a value outside the three named kinds, which also gets the word "shutdown".
  return "shutdown";
}

bool RequestShutdown(ShutdownKind kind, std::string* why) {
  // Only the first line of this file is read; anything after it is ignored.
  const std::string config = ConfigDir() + "/shutdown-command";
  std::ifstream in(config);
  std::string line;
  if (!in || !std::getline(in, line)) {
    return Fail(why, "no shutdown command is configured (" + config + ")");
  }
  // Drops a carriage return so a file with CRLF line endings yields the same command.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  if (!SplitCommandLine(line.c_str(), &words)) {
    return Fail(why, "the shutdown command in " + config + " is not a valid command line");
  }
  // The kind's word becomes the last argument, after any arguments from the configured line, and
  // the words are joined back into one line for StartProcess.
  words.push_back(ShutdownWord(kind));
  StartedProcess started;
  int error = 0;
  if (!StartProcess(JoinCommandLine(words).c_str(), 0, &started, &error)) {
    return Fail(why, "cannot start the shutdown command " + words[0] + ": " + strerror(error));
  }
  int status = 0;
  if (!WaitProcessExit(started.processId, kShutdownCommandTimeoutMs, &status)) {
    // A command still running after kShutdownCommandTimeoutMs is terminated and then waited for
    // once more before the failure is reported.
    TerminateProcess(started.processId);
    (void)WaitProcessExit(started.processId, -1, &status);
    return Fail(why, "the shutdown command did not end in time and was killed");
  }
  // Success means a normal exit with status 0: "exit 3" gives "exit status 3", while a process
  // killed by a signal gives "ended by a signal".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(why, "the shutdown command failed (" +
                         (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                            : std::string("ended by a signal")) +
                         ")");
  }
  return true;
}

}  // namespace plat
