// The launcher in a real virtual machine: it starts the staged harbord from a bundle whose
// path holds a blank, with the bundles' bin directories at the head of PATH, logs when its
// marker is there, and stops harbord with a posted quit. This process adopts what the virtual
// machine leaves behind, so it sees harbord's exit status.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/jvm_runner.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/read_file.h"

// With sanitized libraries the virtual machine runs with the sanitizer's runtime preloaded,
// and harbord, started by the launcher with the same environment, refuses that runtime beside
// its own: these tests need an unsanitized build.
#ifndef QOR_JVM_PRELOAD

namespace {

namespace fs = std::filesystem;

using testing_support::PeerProcess;
using testing_support::ReadWholeFile;

const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// The number after "HARBORD_PID " in the output; 0 when there is none.
pid_t PrintedPid(const std::string& output) {
  const size_t at = output.find("HARBORD_PID ");
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + 12));
}

// The exit status of an adopted process, once it has ended; -1 after timeoutMs.
int ReapAdopted(pid_t pid, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A scratch directory holding the bundle (a copy of the staged installation, its path with a
// blank) and the second bundle (a bin directory, with the log marker). The virtual machine
// runs in the scratch directory, with a PATH that holds no harbord.
class LauncherInJvm : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    root_ = testing_support::MakeTempDir();
    ASSERT_FALSE(root_.empty());
    bundle_ = root_ + "/agent bundle";
    secondBundle_ = root_ + "/second bundle";
    fs::copy(QOR_STAGE_DIR, bundle_, fs::copy_options::recursive);
    fs::create_directories(secondBundle_ + "/bin");
    ASSERT_TRUE(fs::exists(bundle_ + "/bin/harbord"));
  }
  void TearDown() override { fs::remove_all(root_); }

  void SwitchLogOn() { std::ofstream(secondBundle_ + "/bin/javaboot.dbg") << "marker"; }
  std::string Log() const { return ReadWholeFile(bundle_ + "/bin/javaboot.log"); }

  testing_support::JvmRun Run(const std::vector<std::string>& args) {
    const fs::path here = fs::current_path();
    fs::current_path(root_);
    testing_support::JvmRun run = testing_support::RunJvm("harbortest.LauncherScenarios", args,
                                                          {"PATH=/usr/local/bin:/usr/bin:/bin"});
    fs::current_path(here);
    return run;
  }

  std::string root_, bundle_, secondBundle_;
};

TEST_F(LauncherInJvm, StartsTheBundlesHarbordAndStopsIt) {
  SwitchLogOn();
  const std::string bin = bundle_ + "/bin", secondBin = secondBundle_ + "/bin";
  const testing_support::JvmRun run =
      Run({"starts", secondBundle_, bundle_, bin + ":" + secondBin + ":/usr/local/bin"});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("PASS\n"), std::string::npos) << run.output;
  const pid_t harbord = PrintedPid(run.output);
  ASSERT_GT(harbord, 0) << run.output;
  EXPECT_TRUE(testing_support::ExitedWithZero(ReapAdopted(harbord))) << "harbord's exit";

  const std::string printed =
      "\njavaboot.KEDRAIPCTransport_loadSubagents.Entry!\n\n bundle path=" + bundle_ +
      "\nBin directory=" + bin + "\n second bundle path=" + secondBundle_ +
      "\nSecond Bin directory=" + secondBin;
  EXPECT_NE(run.output.find(printed), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("HARBORD_PROGRAM " + bin + "/harbord\n"), std::string::npos)
      << run.output;
  const std::string ids = std::to_string(harbord);
  const std::string stop =
      "Service::shutdownService Attempting to shutdown service: at PID:" + ids + " TID:" + ids +
      "\n";
  const std::string secondStop =
      "Service::shutdownService.dwSvcThreadId or dwSvcProcessId are not null!\n";
  ASSERT_NE(run.output.find(stop), std::string::npos) << run.output;
  EXPECT_GT(run.output.find(secondStop), run.output.find(stop)) << run.output;

  const std::string log = Log();
  EXPECT_NE(log.find("\n current working directory is " + root_ + "."), std::string::npos) << log;
  EXPECT_NE(log.find("\n javaboot. path=" + bin + ":" + secondBin + ":/usr/local/bin:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\nStart FileName=" + bin + "/harbord\n\nNative service is started.\n"),
            std::string::npos)
      << log;
}

TEST_F(LauncherInJvm, WithoutTheMarkerThereIsNoLog) {
  const std::string bin = bundle_ + "/bin";
  const testing_support::JvmRun run = Run({"starts", secondBundle_, bundle_, bin + ":"});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  const pid_t harbord = PrintedPid(run.output);
  ASSERT_GT(harbord, 0) << run.output;
  EXPECT_TRUE(testing_support::ExitedWithZero(ReapAdopted(harbord)));
  EXPECT_FALSE(fs::exists(bin + "/javaboot.log"));
}

// A bundle path too long for its buffer is left out of PATH whole, never cut into another
// directory; the second bundle's harbord is started instead.
TEST_F(LauncherInJvm, ABundlePathTooLongIsLeftOut) {
  fs::copy(bundle_ + "/bin", secondBundle_ + "/bin", fs::copy_options::recursive);
  const std::string tooLong = bundle_ + "/" + std::string(1000, 'x');
  const std::string secondBin = secondBundle_ + "/bin";
  const testing_support::JvmRun run = Run({"starts", secondBundle_, tooLong, secondBin + ":/usr"});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("Bin directory is too long and is left out of the search path"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("HARBORD_PROGRAM " + secondBin + "/harbord\n"), std::string::npos)
      << run.output;
  const pid_t harbord = PrintedPid(run.output);
  ASSERT_GT(harbord, 0) << run.output;
  EXPECT_TRUE(testing_support::ExitedWithZero(ReapAdopted(harbord)));
}

// A second start while the first manager runs finds SvcMgr active; its harbord leaves at once.
TEST_F(LauncherInJvm, ASecondStartFindsSvcMgrActive) {
  SwitchLogOn();
  const testing_support::JvmRun run = Run({"startsTwice", secondBundle_, bundle_});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("PASS\n"), std::string::npos) << run.output;
  // The log is made anew by each start: this is the second one's.
  const std::string log = Log();
  EXPECT_NE(log.find("\nNative service is started.\n\nSvcMgr is active!\n"), std::string::npos)
      << log;
  const size_t at = run.output.find("FIRST_HARBORD_PID ");
  ASSERT_NE(at, std::string::npos) << run.output;
  // Stopped by the scenario with SIGTERM: a clean stop.
  EXPECT_TRUE(testing_support::ExitedWithZero(ReapAdopted(std::stoi(run.output.substr(at + 18)))));
}

// The whole agent: a Java "QORAgent" that "svcmgr.ini" marks as adopted, a Java subagent
// "SubA" in the extensions directory; harborctl starts SubA through the manager.
TEST_F(LauncherInJvm, TheManagerStartsAJavaSubagentThroughTheJavaAgent) {
  const std::string ini = bundle_ + "/bin/svcmgr.ini";
  PeerProcess add({std::string(QOR_STAGE_DIR) + "/bin/harborctl", "svc", "add", ini, "QORAgent",
                   "qoragent", "--flags", "ADOPT"});
  ASSERT_TRUE(testing_support::ExitedWithZero(add.Wait()));
  std::ofstream(bundle_ + "/classes/extensions/SubA.QORSubagent")
      << "qor.extension.servicenode.0=name:SubA\n";
  const testing_support::JvmRun run = Run({"agentLoop", secondBundle_, bundle_});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("PASS\n"), std::string::npos) << run.output;
}

// Nothing found: nothing started, the not-found lines logged; null paths are taken as empty.
TEST_F(LauncherInJvm, NothingFoundStartsNothing) {
  SwitchLogOn();
  fs::remove(bundle_ + "/bin/harbord");
  const testing_support::JvmRun run = Run({"startsNothing", secondBundle_, bundle_});
  EXPECT_TRUE(testing_support::ExitedWithZero(run.status)) << run.output;
  EXPECT_NE(run.output.find("PASS\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("dwSvcThreadId or dwSvcProcessId are not null!"), std::string::npos)
      << run.output;
  const std::string log = Log();
  EXPECT_NE(log.find("\n search file harbord.exe under " + root_ +
                     ".\nreturning false...2 "
                     "harbord.exe\n\nStart FileName=\n\nFailed to start native service\n"),
            std::string::npos)
      << log;

  const testing_support::JvmRun nulls = Run({"startsNothing", "-", "-"});
  EXPECT_TRUE(testing_support::ExitedWithZero(nulls.status)) << nulls.output;
  EXPECT_NE(nulls.output.find("\n bundle path=\n second bundle path="), std::string::npos)
      << nulls.output;
}

}  // namespace

#endif  // QOR_JVM_PRELOAD
