// harborctl send / exists / post-quit against demosvc, each a real process on a fresh bus.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

using testing_support::PeerProcess;

namespace {

// Calling FreshRuntimeDir at namespace scope runs it during static initialization, before any test
// in this file starts, so every harborctl and demosvc run below shares that one fresh directory.
const std::string& g_runtime = testing_support::FreshRuntimeDir();

using CtlRun = testing_support::ProgramRun;

// Runs harborctl to its end; its standard output, and its exit code.
CtlRun Harborctl(const std::vector<std::string>& args) {
  // The staged harborctl path becomes argv[0], and the caller's arguments follow it in their given
  // order.
  std::vector<std::string> argv{testing_support::StagedProgram("harborctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::RunToEnd(argv);
}

TEST(HarborctlBus, DemoServiceAnswersIsFoundAndQuitsCleanly) {
  PeerProcess demo({testing_support::StagedProgram("demosvc"), "X"});
  // The test waits for this line so that demosvc's node is registered before harborctl looks for
  // it.
  ASSERT_EQ(demo.ReadLine(), "demosvc: node X registered");

  CtlRun exists = Harborctl({"exists", "X"});
  EXPECT_EQ(exists.exitCode, 0);
  EXPECT_EQ(exists.out, "yes\n");

  // The expected output shows that --text sends the string with its terminating NUL (6 bytes for
  // "hello"), and --u32 sends 7 as four little-endian bytes.
  CtlRun send = Harborctl({"send", "X", "300", "--text", "hello", "--u32", "7"});
  EXPECT_EQ(send.exitCode, 0);
  EXPECT_EQ(send.out,
            "return code: 0 (0x00000000)\n"
            "output 0: 6 bytes: 68 65 6c 6c 6f 00  |hello.|\n"
            "output 1: 4 bytes: 07 00 00 00  |....|\n");

  // 0x12c is 300, so the command code is the same as in the decimal send above; --hex 00ff41
  // becomes exactly three bytes.
  CtlRun hex = Harborctl({"send", "X", "0x12c", "--hex", "00ff41", "--timeout", "5000"});
  EXPECT_EQ(hex.exitCode, 0);
  EXPECT_EQ(hex.out, "return code: 0 (0x00000000)\noutput 0: 3 bytes: 00 ff 41  |..A|\n");

  // post-quit takes a process id, and demosvc must then end by itself with exit status 0.
  CtlRun quit = Harborctl({"post-quit", std::to_string(demo.pid())});
  EXPECT_EQ(quit.exitCode, 0);
  const int status = demo.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Once demosvc is gone, exists prints "no" and exits 1, and a send to the node also fails with
  // 1.
  CtlRun gone = Harborctl({"exists", "X"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "no\n");
  EXPECT_EQ(Harborctl({"send", "X", "300"}).exitCode, 1);
}

TEST(HarborctlBus, SendTimesOutOnANodeThatNeverAnswers) {
  // bus_peer's burst node takes requests and never answers them.
  PeerProcess mute({testing_support::TestProgram("bus_peer"), "burst", "mute", "nobody", "0"});
  ASSERT_EQ(mute.ReadLine(), "sent 0");
  // With no answer, send gives up after its --timeout, exits 1 and prints nothing on standard
  // output.
  CtlRun send = Harborctl({"send", "mute", "1", "--timeout", "300"});
  EXPECT_EQ(send.exitCode, 1);
  EXPECT_EQ(send.out, "");
}

// Usage errors, such as a missing operand, a non-number, 4294967296 (one past the largest u32), an
// odd count of hex digits, an unknown option, or pid 0, all exit 2; --help exits 0.
TEST(HarborctlBus, UsageErrorsExitWithTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"send"}, 2},
      {{"send", "X"}, 2},
      {{"send", "X", "notanumber"}, 2},
      {{"send", "X", "1", "--u32"}, 2},
      {{"send", "X", "1", "--u32", "4294967296"}, 2},
      {{"send", "X", "1", "--hex", "abc"}, 2},
      {{"send", "X", "1", "--bogus", "1"}, 2},
      {{"exists"}, 2},
      {{"exists", "a", "b"}, 2},
      {{"post-quit", "x"}, 2},
      {{"post-quit", "0"}, 2},
      {{"send", "--help"}, 0},
      {{"exists", "--help"}, 0},
      {{"post-quit", "--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(Harborctl(c.args).exitCode, c.exitCode) << joined;
  }
}

}  // namespace
