// End-to-end tests of harbord's start-up and stop: the real program in a scratch copy of the
// staged installation tree, with its debug log, single-instance lock and the ways it is
// stopped (a quit posted from another process, SIGTERM, SIGINT).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/message_queue.h"
#include "platform/object_name.h"
#include "testsupport/eventually.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"
#include "testsupport/read_file.h"
#include "testsupport/scratch_tree.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Eventually;
using testing_support::PeerProcess;
using testing_support::ReadWholeFile;

const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// True once the process catches the signal: from then on it stops cleanly on it.
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
  }
  return false;
}

// True while the process holds harbord's single-instance lock (a flock on its file).
bool HoldsInstanceMutex(pid_t pid) {
  struct stat st;
  if (stat(plat::ObjectPath("mutex", "KEDRA_SVCMGR").c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, device;
    fields >> number >> kind >> mode >> access >> holder >> device;
    if (kind == "FLOCK" && access == "WRITE" && holder == std::to_string(pid) &&
        device.size() > inode.size() &&
        device.compare(device.size() - inode.size(), inode.size(), inode) == 0) {
      return true;
    }
  }
  return false;
}

bool ExitedWithZero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A scratch installation tree: a copy of the staged one, removed afterwards.
class HarbordStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    root_ = testing_support::CopyStagedTree();
    ASSERT_FALSE(root_.empty());
    ASSERT_TRUE(fs::exists(Program()));
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Program() const { return root_ + "/bin/harbord"; }
  std::string LogDir() const { return root_ + "/log/"; }
  std::string LogPath() const { return LogDir() + "svcmgr.log"; }
  std::string Log() const { return ReadWholeFile(LogPath()); }
  void SwitchLogOn() { std::ofstream(LogDir() + "svcmgr.dbg") << "content never read"; }

  bool LogHas(const std::string& text, int timeoutMs = 20000) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
  }

  // What the main thread of one undisturbed run writes, in this order; the prestart thread's
  // lines fall in between wherever it runs.
  std::vector<std::string> WholeRunLines() const {
    return {"\n logDir =" + LogDir() +
                ".\nSvcMgr WinMain.Entry!\n\n harbord.current directory is " +
                fs::current_path().string() + ".\nServiceManager::Initialize doPrestartServices:1",
            "\nServiceManagerNode.constructor. service node name:SvcMgr",
            "\nServicemanagerNode: SvcMgr service node start up complete.Nalo Agent version is ",
            "\nServiceManagerNode is created!svcmgr->IsActive()=1",
            "\nexit_proc.Entry!\n",
            "\nServicemanagerNode:Destructor!",
            "Service::CleanUpServices All services have been stopped"};
  }

  // The log begins with the first text and holds the others after it, in order, once each.
  ::testing::AssertionResult LogIsOneRun(const std::vector<std::string>& texts) const {
    const std::string log = Log();
    if (log.rfind(texts.front(), 0) != 0) {
      return ::testing::AssertionFailure() << "the log does not begin with the run's start:\n"
                                           << log;
    }
    size_t at = 0;
    for (const std::string& text : texts) {
      const size_t found = log.find(text, at);
      if (found == std::string::npos || log.find(text, found + 1) != std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << text << "\" not once in order in\n" << log;
      }
      at = found + text.size();
    }
    return ::testing::AssertionSuccess();
  }

  std::string root_;
};

constexpr const char kReady[] = "ServiceManager::Initialize doPrestartServices:1";

TEST_F(HarbordStartup, LogsItsStartAndASecondInstanceLeavesAtOnce) {
  SwitchLogOn();
  std::ofstream(LogPath()) << "lines of an earlier run that must go\n";
  PeerProcess first({Program()});
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(LogHas(kReady)) << Log();
  EXPECT_EQ(Log().find("earlier run"), std::string::npos);
  EXPECT_NE(Log().find("SvcMgr WinMain.Entry!"), std::string::npos);

  PeerProcess second({Program()});
  EXPECT_TRUE(ExitedWithZero(second.Wait(2000)));
  EXPECT_TRUE(LogHas("\nharbord is already started at another instance.", 0)) << Log();
  // The first instance's lines are still there, before the second's.
  EXPECT_LT(Log().find(kReady), Log().find("already started")) << Log();

  first.Kill(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(first.Wait(3000)));
  std::string log = Log();
  EXPECT_NE(log.find("\nexit_proc.Entry!\n"), std::string::npos) << log;
  EXPECT_LT(log.find("already started"), log.find("exit_proc")) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos);
}

enum class StopBy { kPostedQuit, kSigterm, kSigint };

TEST_F(HarbordStartup, EachWayOfStoppingEndsTheRunCleanly) {
  SwitchLogOn();
  for (StopBy how : {StopBy::kPostedQuit, StopBy::kSigterm, StopBy::kSigint}) {
    SCOPED_TRACE(static_cast<int>(how));
    fs::remove(LogPath());  // so that the ready line seen is this run's
    PeerProcess harbord({Program()});
    ASSERT_GT(harbord.pid(), 0);
    ASSERT_TRUE(LogHas(kReady)) << Log();
    switch (how) {
      case StopBy::kPostedQuit:
        // The exit code a quit carries does not become harbord's: it always ends with 0.
        ASSERT_TRUE(plat::PostThreadMessage(static_cast<plat::ThreadId>(harbord.pid()),
                                            plat::kMsgQuit, 7, 0));
        break;
      case StopBy::kSigterm:
        harbord.Kill(SIGTERM);
        break;
      case StopBy::kSigint:
        harbord.Kill(SIGINT);
        break;
    }
    EXPECT_TRUE(ExitedWithZero(harbord.Wait(3000)));
    // Each run starts the log afresh, so it holds this run's lines only.
    EXPECT_TRUE(LogIsOneRun(WholeRunLines()));
  }
}

TEST_F(HarbordStartup, WithoutTheMarkerNoLogIsCreatedOrTouched) {
  struct Case {
    const char* name;
    bool logExists;
  };
  for (Case c : {Case{"no log", false}, Case{"old log", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove(LogPath());
    if (c.logExists) {
      std::ofstream(LogPath()) << "kept as it is\n";
      fs::last_write_time(LogPath(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    auto before = c.logExists ? fs::last_write_time(LogPath()) : fs::file_time_type();
    PeerProcess harbord({Program()});
    ASSERT_GT(harbord.pid(), 0);
    ASSERT_TRUE(Eventually([&] { return HoldsInstanceMutex(harbord.pid()); }));
    // A second instance still finds the first one, log or not.
    PeerProcess second({Program()});
    EXPECT_TRUE(ExitedWithZero(second.Wait(2000)));
    harbord.Kill(SIGTERM);
    EXPECT_TRUE(ExitedWithZero(harbord.Wait(3000)));
    EXPECT_EQ(fs::exists(LogPath()), c.logExists);
    if (c.logExists) {
      EXPECT_EQ(Log(), "kept as it is\n");
      EXPECT_EQ(fs::last_write_time(LogPath()), before);
    }
  }
}

TEST_F(HarbordStartup, ALogThatCannotBeOpenedLeavesLoggingOff) {
  SwitchLogOn();
  fs::create_directory(LogPath());  // a directory where the log file would be
  PeerProcess harbord({Program()});
  ASSERT_GT(harbord.pid(), 0);
  ASSERT_TRUE(Eventually([&] { return Catches(harbord.pid(), SIGTERM); }));
  harbord.Kill(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(harbord.Wait(3000)));
  EXPECT_TRUE(fs::is_directory(LogPath()));
}

TEST_F(HarbordStartup, UnreadableCurrentDirectoryIsLoggedAndStartUpGoesOn) {
  SwitchLogOn();
  std::string gone = root_ + "/gone";
  fs::create_directory(gone);
  // The shell enters the directory, removes it and becomes harbord there.
  PeerProcess harbord(
      {"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\"", "sh", gone, Program()});
  ASSERT_GT(harbord.pid(), 0);
  ASSERT_TRUE(LogHas(kReady)) << Log();
  EXPECT_NE(Log().find("\nharbord.GetCurrentDirectory failed (2)\n"), std::string::npos) << Log();
  harbord.Kill(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(harbord.Wait(3000)));
  EXPECT_TRUE(LogHas("\nexit_proc.Entry!\n", 0)) << Log();
}

// The installation, not the runtime directory, has one manager: a second harbord with a
// runtime directory of its own still finds the first, leaves at once and leaves its log be.
TEST_F(HarbordStartup, OneInstallationHasOneManagerWhateverTheRuntimeDirectory) {
  SwitchLogOn();
  PeerProcess first({Program()});
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(LogHas(kReady)) << Log();
  const std::string firstLines = Log();

  const std::string otherRuntime = testing_support::MakeTempDir();
  ASSERT_FALSE(otherRuntime.empty());
  PeerProcess second({Program()}, {"QOR_RUNTIME_DIR=" + otherRuntime});
  EXPECT_TRUE(ExitedWithZero(second.Wait(2000)));
  const std::string log = Log();
  EXPECT_EQ(log.compare(0, firstLines.size(), firstLines), 0) << log;
  EXPECT_NE(log.find("\nharbord is already started at another instance.", firstLines.size()),
            std::string::npos)
      << log;
  // It went no further than the lock.
  EXPECT_EQ(log.find(kReady, firstLines.size()), std::string::npos) << log;

  first.Kill(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(first.Wait(3000)));
  fs::remove_all(otherRuntime);
}

// A lock that cannot be made is not taken as free: harbord says why and does not start, and
// whatever log is there stays as it was but for that line.
TEST_F(HarbordStartup, ALockThatCannotBeTakenStopsTheStart) {
  struct Case {
    const char* name;
    bool needsRoot;
  };
  for (Case c :
       {Case{"lock file is a directory", false}, Case{"runtime directory of another user", true}}) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) continue;
    SwitchLogOn();
    std::ofstream(LogPath()) << "an earlier run\n";
    std::vector<std::string> env;
    std::string runtime;
    if (c.needsRoot) {
      runtime = testing_support::MakeTempDir();
      ASSERT_EQ(chown(runtime.c_str(), 65534, 65534), 0);
      env.push_back("QOR_RUNTIME_DIR=" + runtime);
    } else {
      fs::create_directory(root_ + "/data/svcmgr.lock");
    }
    PeerProcess harbord({Program()}, env);
    ASSERT_GT(harbord.pid(), 0);
    EXPECT_TRUE(ExitedWithZero(harbord.Wait(2000)));
    const std::string log = Log();
    EXPECT_EQ(log.rfind("an earlier run\n", 0), 0u) << log;
    EXPECT_NE(log.find("\nharbord.single-instance lock not taken: "), std::string::npos) << log;
    EXPECT_NE(log.find("; not starting."), std::string::npos) << log;
    EXPECT_EQ(log.find(kReady), std::string::npos) << log;
    if (c.needsRoot) {
      fs::remove_all(runtime);
    } else {
      fs::remove(root_ + "/data/svcmgr.lock");
    }
  }
}

}  // namespace
