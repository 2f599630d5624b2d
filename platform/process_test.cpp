// Processes against the real kernel: children started, seen ending, killed and reaped; the
// snapshot against /proc; the executable search and file listing over real directories.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process_info.h"

namespace {

namespace fs = std::filesystem;

// Takes a fresh snapshot on each call; a failed snapshot is reported and then counts as not found.
bool InSnapshot(plat::ProcessId pid, plat::ProcessEntry* found = nullptr) {
  std::vector<plat::ProcessEntry> all;
  EXPECT_TRUE(plat::SnapshotProcesses(&all));
  for (const plat::ProcessEntry& e : all) {
    if (e.processId != pid) continue;
    if (found) *found = e;
    return true;
  }
  return false;
}

// Starts the line with flags 0 and prints the error code on failure; the thread ID must equal the
// process ID because a process's first thread shares its ID on Linux.
plat::ProcessId Start(const std::string& line) {
  plat::StartedProcess started;
  int error = -1;
  EXPECT_TRUE(plat::StartProcess(line.c_str(), 0, &started, &error)) << line << ": " << error;
  EXPECT_EQ(started.threadId, started.processId);
  return started.processId;
}

// Whether the process has children that nobody reaped (or any child at all).
bool HasAnyChild() {
  // waitpid(-1, WNOHANG) fails with ECHILD only when the process has no children at all; any other
  // result, including 0 for children still running, counts as having one.
  int status = 0;
  return !(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
}

// Each test gets its own directory from mkdtemp, removed with all its contents afterwards, with
// errors ignored.
class ProcessFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor-proc-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // Creates the parent directories on the way; the file is owner-only and gets the execute right
  // only when executable is set.
  std::string File(const std::string& relative, const std::string& content, bool executable) {
    std::string path = dir_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return path;
  }
  std::string dir_;
};

TEST(Process, AnEndedChildIsGoneAtOnceAndLeavesTheSnapshot) {
  plat::ProcessId pid = Start("/bin/sleep 100");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(plat::IsProcessAlive(pid));
  plat::ProcessEntry entry;
  ASSERT_TRUE(InSnapshot(pid, &entry));
  EXPECT_EQ(entry.parentId, plat::CurrentProcessId());
  EXPECT_EQ(entry.executableName, "sleep");

  // The descriptor becomes readable when the child ends; poll with a timeout of 0 checks it
  // without waiting.
  int exitFd = plat::ProcessExitDescriptor(pid);
  ASSERT_GE(exitFd, 0);
  pollfd p{exitFd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "readable while the child runs";
  ASSERT_TRUE(plat::TerminateProcess(pid));
  // Waits up to 5 seconds for the kill to show on the descriptor.
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the end of the child was not signalled";
  // No sleeping: as soon as the descriptor says so, the child counts as gone.
  EXPECT_FALSE(plat::IsProcessAlive(pid));
  // Once the descriptor has fired, the library must already have reaped the child: no zombie is
  // left in /proc, a kill by its pid fails, and no descriptor is handed out any more.
  EXPECT_FALSE(InSnapshot(pid));
  EXPECT_FALSE(plat::TerminateProcess(pid));
  EXPECT_EQ(plat::ProcessExitDescriptor(pid), -1);
  EXPECT_FALSE(HasAnyChild()) << "the ended child was not reaped";
}

TEST(Process, AChildReapedBySomeoneElseCountsAsGone) {
  // Another part of the process (a careless reaper) collects our child first.
  plat::ProcessId pid = Start("/bin/sh -c \"exit 0\"");
  int status = 0;
  // This blocks until the shell exits and reaps it here, so the library finds no child left to
  // collect.
  ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
  EXPECT_FALSE(plat::IsProcessAlive(pid));
  EXPECT_EQ(plat::ProcessExitDescriptor(pid), -1);
  EXPECT_FALSE(plat::TerminateProcess(pid));
}

TEST(Process, WaitGivesTheExitStatusOrLeavesARunningChild) {
  plat::ProcessId quick = Start("/bin/sh -c \"exit 3\"");
  int status = 0;
  // Waits up to 5000 ms; status is the raw wait status, decoded with the WIF macros.
  ASSERT_TRUE(plat::WaitProcessExit(quick, 5000, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // After the reap the pid is no longer a child, so even a zero timeout returns false.
  EXPECT_FALSE(plat::WaitProcessExit(quick, 0, &status)) << "reaped twice";

  plat::ProcessId slow = Start("/bin/sleep 100");
  // A 20 ms wait on a running child times out and must leave the child running.
  EXPECT_FALSE(plat::WaitProcessExit(slow, 20, &status));
  EXPECT_TRUE(plat::IsProcessAlive(slow));
  ASSERT_TRUE(plat::TerminateProcess(slow));
  // A timeout of -1 waits without limit; the tests expect the kill to show as SIGKILL.
  ASSERT_TRUE(plat::WaitProcessExit(slow, -1, &status));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The test's own process is not its child and is refused.
  EXPECT_FALSE(plat::WaitProcessExit(plat::CurrentProcessId(), 0, &status)) << "not a child";
}

TEST_F(ProcessFiles, FaultyProgramsFailAtTheCallWithoutAChild) {
  struct Case {
    std::string line;
    int error;
  };
  // A readable file without the execute right, started with an argument.
  std::string plain = File("plain", "data", false);
  // A file that has the execute right but whose contents cannot be run as a program.
  std::string garbage = File("garbage", "\x7f\x45\x4c\x46 not really", true);
  fs::create_directory(dir_ + "/a dir");
  // Each line must fail at the call with the given code: a missing file, a directory (quoted
  // because its name holds a blank), a file without the execute right, contents that cannot be
  // run, an unbalanced quote and an empty line.
  const Case cases[] = {
      {dir_ + "/missing", ENOENT}, {"\"" + dir_ + "/a dir\" x", EISDIR}, {plain + " x", EACCES},
      {garbage, ENOEXEC},          {"/bin/true \"unbalanced", EINVAL},   {"", EINVAL},
  };
  for (const Case& c : cases) {
    plat::StartedProcess started;
    int error = 0;
    EXPECT_FALSE(plat::StartProcess(c.line.c_str(), 0, &started, &error)) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
    // processId must stay 0 when the start fails.
    EXPECT_EQ(started.processId, 0u);
  }
  // Failed starts must leave no child behind, reaped or not.
  EXPECT_FALSE(HasAnyChild()) << "a failed start left a child behind";
  int error = 0;
  // With no place for the result, the start is refused.
  EXPECT_FALSE(plat::StartProcess("/bin/true", 0, nullptr, &error));
}

TEST(Process, StrangersAreNeverReapedAndZombiesCountAsGone) {
  EXPECT_TRUE(plat::IsProcessAlive(plat::CurrentProcessId()));
  // Pid 0 and a value too large to be a pid both count as not alive.
  EXPECT_FALSE(plat::IsProcessAlive(0));
  EXPECT_FALSE(plat::IsProcessAlive(0xFFFFFFF0u));
  // No exit descriptor is given for a process that StartProcess did not start.
  EXPECT_EQ(plat::ProcessExitDescriptor(plat::CurrentProcessId()), -1);

  // A child that some other part of the process started and will reap itself.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  // The child exits at once with status 7, which is read back below to show that nobody else
  // collected it.
  if (other == 0) _exit(7);
  // Wait until it is a zombie, without reaping it.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child a zombie, so status 7 is still there for the
  // waitpid below.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(plat::IsProcessAlive(static_cast<plat::ProcessId>(other)));
  // A zombie counts as gone and is not killed; the waitpid after this must still find it unreaped.
  EXPECT_FALSE(plat::TerminateProcess(static_cast<plat::ProcessId>(other)));
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other) << "someone else's child was reaped";
  EXPECT_EQ(WEXITSTATUS(status), 7);

  // A foreign process is killed by its pid.
  pid_t sleeper = fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    // pause blocks until a signal arrives; the kill ends the child before _exit runs.
    pause();
    _exit(0);
  }
  EXPECT_TRUE(plat::IsProcessAlive(static_cast<plat::ProcessId>(sleeper)));
  // TerminateProcess works by pid on a process it did not start; the test reaps that child itself.
  EXPECT_TRUE(plat::TerminateProcess(static_cast<plat::ProcessId>(sleeper)));
  ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ProcessFiles, SearchTakesProgramDirectoryThenCurrentDirectoryThenPath) {
  // The pid in the name keeps parallel runs apart, since one copy goes into the program's own
  // directory, outside dir_.
  const std::string name = "qor-search-" + std::to_string(getpid());
  // ProgramDirectory ends in '/', so plain concatenation gives the path.
  const std::string programCopy = plat::ProgramDirectory() + name;
  const std::string cwd = dir_ + "/cwd";
  const std::string path1 = dir_ + "/path1";
  const std::string path2 = dir_ + "/path2";
  fs::create_directories(cwd);
  std::string savedPath, savedCwd;
  ASSERT_TRUE(plat::GetEnv("PATH", &savedPath));
  ASSERT_TRUE(plat::CurrentDirectory(&savedCwd));
  // The working directory and PATH belong to the whole process and are put back at the end.
  ASSERT_TRUE(plat::SetCurrentDirectory(cwd.c_str()));
  ASSERT_TRUE(plat::SetEnv("PATH", (path1 + ":" + path2).c_str()));

  struct Case {
    const char* what;
    bool inProgramDir, inCwd, inPath1, inPath2;
    std::string expected;  // empty: not found
  };
  const Case cases[] = {
      {"everywhere", true, true, true, true, programCopy},
      {"current and PATH", false, true, true, true, cwd + "/" + name},
      {"PATH in its order", false, false, true, true, path1 + "/" + name},
      {"later PATH entry", false, false, false, true, path2 + "/" + name},
      {"nowhere", false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    // Every copy is removed before each case, so only the places the case marks hold the program.
    fs::remove(programCopy);
    fs::remove_all(dir_ + "/cwd/" + name);
    fs::remove_all(path1);
    fs::remove_all(path2);
    if (c.inProgramDir) {
      std::ofstream(programCopy) << "x";
      fs::permissions(programCopy, fs::perms::owner_all);
    }
    if (c.inCwd) File("cwd/" + name, "x", true);
    if (c.inPath1) File("path1/" + name, "x", true);
    if (c.inPath2) File("path2/" + name, "x", true);
    // Each name is also asked for with ".exe" and ".EXE"; every spelling must find the same file,
    // and the result carries no extension.
    for (const std::string& asked : {name, name + ".exe", name + ".EXE"}) {
      std::string found;
      EXPECT_EQ(plat::SearchExecutable(asked.c_str(), &found), !c.expected.empty()) << c.what;
      if (!c.expected.empty()) EXPECT_EQ(found, c.expected) << c.what << " " << asked;
    }
  }
  fs::remove(programCopy);

  // What is no program is passed over: a file without the right to run it, a directory.
  File("cwd/" + name, "x", false);
  fs::create_directories(path1 + "/" + name);
  File("path2/" + name, "x", true);
  std::string found;
  ASSERT_TRUE(plat::SearchExecutable(name.c_str(), &found));
  EXPECT_EQ(found, path2 + "/" + name);
  // A name with a directory is taken as it stands.
  EXPECT_TRUE(plat::SearchExecutable((path2 + "/" + name).c_str(), &found));
  EXPECT_EQ(found, path2 + "/" + name);
  EXPECT_FALSE(plat::SearchExecutable((path1 + "/" + name).c_str(), &found));
  // Backslashes and ".exe" are mapped, and the result "../path2/name" is relative to the current
  // directory, dir_/cwd.
  EXPECT_TRUE(plat::SearchExecutable(("..\\path2\\" + name + ".exe").c_str(), &found));
  EXPECT_EQ(found, "../path2/" + name);
  EXPECT_FALSE(plat::SearchExecutable("", &found));
  EXPECT_FALSE(plat::SearchExecutable(nullptr, &found));

  ASSERT_TRUE(plat::SetEnv("PATH", savedPath.c_str()));
  ASSERT_TRUE(plat::SetCurrentDirectory(savedCwd.c_str()));
}

TEST_F(ProcessFiles, ListFilesMatchesRegularFilesIgnoringCaseInNameOrder) {
  File("a.QORSubagent", "", false);
  File("B.qorsubagent", "", false);
  File("x.QORSubagent.bak", "", false);
  File("QORSubagent", "", false);
  File("c.QORSubagentx", "", false);
  fs::create_directory(dir_ + "/d.QORSubagent");
  fs::create_symlink(dir_ + "/a.QORSubagent", dir_ + "/link.QORSubagent");
  fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling.QORSubagent");

  // Expected names match ignoring case and are regular files only: the link to a file is listed,
  // while the directory and the dangling link are not; they come in byte order, uppercase first.
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.QORSubagent", {"B.qorsubagent", "a.QORSubagent", "link.QORSubagent"}},
      {"*.qorSUBAGENT", {"B.qorsubagent", "a.QORSubagent", "link.QORSubagent"}},
      {"?.QORSubagent*", {"B.qorsubagent", "a.QORSubagent", "c.QORSubagentx", "x.QORSubagent.bak"}},
      {"*QORSubagent", {"B.qorsubagent", "QORSubagent", "a.QORSubagent", "link.QORSubagent"}},
      {"*.none", {}},
  };
  for (const Case& c : cases) {
    // Starts non-empty to show that ListFiles clears what was there.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(plat::ListFiles(dir_.c_str(), c.pattern, &names)) << c.pattern;
    EXPECT_EQ(names, c.names) << c.pattern;
  }
  std::vector<std::string> names;
  // A missing directory fails, and so does a null pattern.
  EXPECT_FALSE(plat::ListFiles((dir_ + "/missing").c_str(), "*", &names));
  EXPECT_FALSE(plat::ListFiles(dir_.c_str(), nullptr, &names));
}

}  // namespace
