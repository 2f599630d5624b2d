// The test stub, run as a real program from the staged tree.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

// Status stays -1 when popen fails; otherwise it holds pclose's wait status, read with WIFEXITED
// and WEXITSTATUS.
struct CommandResult {
  std::string out;
  int status = -1;
};

// The command goes through the shell, so sh splits and unquotes its arguments; all output is read
// in 256-byte pieces until end of file, and only then closed.
CommandResult RunCommand(const std::string& command) {
  CommandResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) run.out.append(buf, n);
  run.status = pclose(pipe);
  return run;
}

}  // namespace

TEST(Pingstub, PrintsBothLinesExactlyAndExitsZeroForAnyArguments) {
  const std::string stub = std::string(QOR_STAGE_DIR) + "/bin/pingstub";
  // The empty string runs the stub with no arguments; "x y" reaches it as a single argument.
  for (const char* args : {"", " a b", " --help", " \"x y\" -z"}) {
    CommandResult run = RunCommand(stub + args);
    ASSERT_TRUE(WIFEXITED(run.status)) << args;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << args;
    // The expected output has no final newline.
    EXPECT_EQ(run.out, "\npingstub.Main.Entry!\npingstub is executed!") << args;
  }
}
