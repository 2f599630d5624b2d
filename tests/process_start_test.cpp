// Starting real programs as the manager does: the arguments a child sees, what it inherits
// (signals, descriptors), and the test service's ways of misbehaving, ended by terminate.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "qoripc/qoripc.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

namespace {

namespace fs = std::filesystem;

// SetUp refuses to run any ProcessStart test when this directory could not be made.
const std::string& g_runtime = testing_support::FreshRuntimeDir();

// A child started with StartProcess whose standard output is a pipe that the test reads.
class Started {
 public:
  // The pipe's write end sits on descriptor 1 only around StartProcess, and the parent's standard
  // output is restored right after. If pipe2 fails, ok_ stays false and out_ stays -1.
  explicit Started(const std::string& line) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    // Flushing first sends bytes already buffered for this process's standard output to the real
    // output rather than into the child's pipe.
    std::fflush(stdout);
    // The child inherits descriptors 0-2 only: lend it the pipe as its standard output.
    int saved = dup(1);
    dup2(fds[1], 1);
    ok_ = plat::StartProcess(line.c_str(), 0, &process_, &error_);
    dup2(saved, 1);
    close(saved);
    // Closing the parent's copy of the write end lets the reader see the end of output once the
    // child closes its own.
    close(fds[1]);
    out_ = fds[0];
  }
  ~Started() {
    // A child still alive is killed and then waited for without a time limit, so it does not
    // outlive the test.
    if (ok_ && plat::IsProcessAlive(process_.processId)) {
      plat::TerminateProcess(process_.processId);
      int status;
      (void)plat::WaitProcessExit(process_.processId, -1, &status);
    }
    if (out_ >= 0) close(out_);
  }

  bool ok() const { return ok_; }
  int error() const { return error_; }
  plat::ProcessId pid() const { return process_.processId; }

  // The next line; empty at the end of output or after timeoutMs.
  std::string ReadLine(int timeoutMs = 20000) {
    return testing_support::ReadLineFrom(out_, &buffered_, timeoutMs);
  }

  // The wait status, or -1 when it did not end within timeoutMs.
  int Wait(int timeoutMs = 20000) {
    int status = 0;
    return plat::WaitProcessExit(process_.processId, timeoutMs, &status) ? status : -1;
  }

 private:
  plat::StartedProcess process_;
  int error_ = 0;
  bool ok_ = false;
  int out_ = -1;
  std::string buffered_;
};

std::string Quoted(const std::string& path) {
  // There is no escaping. That is enough for the temp paths here, which contain spaces but no
  // quotes.
  return "\"" + path + "\"";
}

class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtime.empty());
    // The space in the directory name forces every command line that names a program in it to
    // quote the path.
    dir_ = testing_support::MakeTempDir() + "/dir with a space";
    fs::create_directories(dir_);
  }
  // MakeTempDir created the parent, so the parent is what gets removed.
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }
  std::string dir_;
};

TEST_F(ProcessStart, AChildSeesExactlyTheArgumentsOfTheLine) {
  const std::string probe = dir_ + "/probe";
  fs::copy_file(testing_support::TestProgram("arg_probe"), probe);
  struct Case {
    std::string arguments;  // as written after the program
    std::string seen;
  };
  // "c""d" gives c"d, and x"y z"w gives xy zw. A quoted "" gives an empty argument, /INIT/MANAGER
  // splits in two, and a line of only spaces gives no arguments.
  const Case cases[] = {
      {"\"a b\" \"c\"\"d\" /INIT", "[a b][c\"d][/INIT]"},
      {"/N:\"a b\" /INIT/MANAGER -L:x", "[/N:a b][/INIT][/MANAGER][-L:x]"},
      {"\"\" x\"y z\"w @\"/p q/r\"", "[][xy zw][@/p q/r]"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    Started child(Quoted(probe) + " " + c.arguments);
    ASSERT_TRUE(child.ok()) << c.arguments << ": " << child.error();
    EXPECT_EQ(child.ReadLine(), c.seen) << c.arguments;
    // The child's own rebuilt line splits back into what it was given.
    std::vector<std::string> expected, rebuilt;
    ASSERT_TRUE(plat::SplitCommandLine((Quoted(probe) + " " + c.arguments).c_str(), &expected));
    // The probe's second line is its own rebuilt command line. It is compared after splitting,
    // because its quoting may differ while the split arguments must match.
    ASSERT_TRUE(plat::SplitCommandLine(child.ReadLine().c_str(), &rebuilt));
    EXPECT_EQ(rebuilt, expected) << c.arguments;
    EXPECT_EQ(child.Wait(), 0);
  }
}

// Fields of /proc/<pid>/status.
std::string StatusField(plat::ProcessId pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon is included in the comparison, so a field name cannot match a longer name that
    // starts the same way.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      // The value after the colon, with leading spaces and tabs skipped.
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
  }
  return "<none>";
}

TEST(ProcessInheritance, AChildGetsNoBlockedOrIgnoredSignalsAndNoExtraDescriptors) {
  // The parent ignores PIPE and HUP and holds a descriptor without close-on-exec; the starting
  // thread blocks TERM and INT, as threads of a JVM may.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GT(leaked, 2);
  plat::StartedProcess started;
  int error = 0;
  bool ok = false;
  std::thread starter([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    ok = plat::StartProcess("/bin/sleep 100", 0, &started, &error);
  });
  starter.join();
  // The extra descriptor was still open while StartProcess ran, so finding it absent in the child
  // is meaningful.
  close(leaked);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(StatusField(started.processId, "SigBlk"), "0000000000000000");
  EXPECT_EQ(StatusField(started.processId, "SigIgn"), "0000000000000000");
  std::set<std::string> descriptors;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(started.processId) + "/fd")) {
    descriptors.insert(entry.path().filename().string());
  }
  for (const std::string& fd : descriptors) {
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2") << "descriptor " << fd << " inherited";
  }
  ASSERT_TRUE(plat::TerminateProcess(started.processId));
  int status = 0;
  ASSERT_TRUE(plat::WaitProcessExit(started.processId, 20000, &status));
  // TerminateProcess ends the child with SIGKILL.
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Restores the default dispositions so that later tests in this binary start unchanged.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

std::string Demosvc(const std::string& arguments) {
  return Quoted(testing_support::StagedProgram("demosvc")) + " " + arguments;
}

TEST_F(ProcessStart, TheTestServiceMisbehavesAsAsked) {
  {
    // With /ignorequit the service only prints a note, both for a posted quit and for SIGTERM, so
    // only TerminateProcess's SIGKILL ends it. Its node must then be gone.
    Started ignoring(Demosvc("Stubborn /ignorequit /INIT"));
    ASSERT_TRUE(ignoring.ok());
    EXPECT_EQ(ignoring.ReadLine(), "demosvc: node Stubborn registered");
    EXPECT_EQ(ignoring.ReadLine(), "demosvc: Stubborn started with [Stubborn][/ignorequit][/INIT]");
    ASSERT_TRUE(plat::PostThreadMessage(ignoring.pid(), plat::kMsgQuit, 0, 0));
    EXPECT_EQ(ignoring.ReadLine(), "demosvc: Stubborn ignored the quit");
    kill(static_cast<pid_t>(ignoring.pid()), SIGTERM);
    EXPECT_EQ(ignoring.ReadLine(), "demosvc: Stubborn ignored the quit");
    EXPECT_TRUE(plat::IsProcessAlive(ignoring.pid()));
    EXPECT_TRUE(SvcNodeExists("Stubborn"));
    ASSERT_TRUE(plat::TerminateProcess(ignoring.pid()));
    int status = ignoring.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(plat::IsProcessAlive(ignoring.pid()));
    EXPECT_FALSE(SvcNodeExists("Stubborn")) << "a killed node's socket still counts";
  }
  {
    Started polite(Demosvc("Polite"));
    EXPECT_EQ(polite.ReadLine(), "demosvc: node Polite registered");
    ASSERT_TRUE(plat::PostThreadMessage(polite.pid(), plat::kMsgQuit, 0, 0));
    EXPECT_EQ(polite.Wait(), 0);
  }
  {
    Started never(Demosvc("Never /noregister"));
    EXPECT_EQ(never.ReadLine(), "demosvc: Never started with [Never][/noregister]");
    EXPECT_FALSE(SvcNodeExists("Never"));
    EXPECT_TRUE(plat::IsProcessAlive(never.pid()));
    ASSERT_TRUE(plat::PostThreadMessage(never.pid(), plat::kMsgQuit, 0, 0));
    EXPECT_EQ(never.Wait(), 0);
  }
  {
    Started late(Demosvc("Late -delay:3000"));
    // This check runs inside the 3000 ms delay, before any output has been read.
    EXPECT_FALSE(SvcNodeExists("Late")) << "registered before its delay";
    EXPECT_EQ(late.ReadLine(), "demosvc: node Late registered");
    EXPECT_TRUE(SvcNodeExists("Late"));
  }
  {
    Started quick(Demosvc("Quick --exit /INIT"));
    // The bracketed list shows the service receiving "--exit" as two pieces, "-" and "-exit".
    EXPECT_EQ(quick.ReadLine(), "demosvc: Quick started with [Quick][-][-exit][/INIT]");
    EXPECT_EQ(quick.Wait(), 0);
  }
  {
    Started crashing(Demosvc("Crash /crash"));
    int status = crashing.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
  }
  Started confused(Demosvc("/delay:soon"));
  // "/delay:soon" is not a valid mode, and the expected status is a normal exit with code 2.
  EXPECT_EQ(confused.Wait(), 2 << 8) << "bad modes are a usage error";
}

TEST_F(ProcessStart, TheAgentStartsAndStopsSubagentsAsNodes) {
  Started agent(Demosvc("QORAgent /agent /refuse:Refused /INIT"));
  ASSERT_EQ(agent.ReadLine(), "demosvc: node QORAgent registered");
  // Skips the agent's "started with" line.
  agent.ReadLine();
  // This test's own node, through which commands reach QORAgent.
  ServiceNode me("agent-tester", 1, 0, 0, 1);
  ASSERT_TRUE(me.IsRegistered());
  auto send = [&](uint32_t code, const std::string& name) {
    Command command(code);
    command.SetDestinationAddress("QORAgent");
    // The name is sent with its terminating zero, hence size + 1.
    command.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
    me.Send(&command);
    return command.ReturnCode();
  };
  struct Step {
    uint32_t code;
    std::string subagent;
    uint32_t returnCode;
    bool nodeAfter;
  };
  // 257 returns 0 and leaves a node, even when repeated. "Refused" gets 5 and no node. 258 removes
  // SubA, 258 for an unknown name gets 1, and code 300 gets 0. The agent prints each command it
  // receives.
  const Step steps[] = {
      {257, "SubA", 0, true},  {257, "SubA", 0, true},     {257, "Refused", 5, false},
      {258, "SubA", 0, false}, {258, "Unknown", 1, false}, {300, "Other", 0, false},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(send(s.code, s.subagent), s.returnCode) << s.code << " " << s.subagent;
    EXPECT_EQ(SvcNodeExists(s.subagent.c_str()) != 0, s.nodeAfter) << s.code << " " << s.subagent;
    EXPECT_EQ(agent.ReadLine(),
              "demosvc: QORAgent got " + std::to_string(s.code) + " " + s.subagent);
  }
  // The agent is asked to stop without a wait for its answer, as the manager does.
  Command* stop = new Command(514);
  stop->SetDestinationAddress("QORAgent");
  // Post does not wait for an answer. No parameter is added, so the agent prints 514 with an empty
  // name and then exits with 0.
  ASSERT_EQ(me.Post(stop, 1, 0), 1);
  EXPECT_EQ(agent.ReadLine(), "demosvc: QORAgent got 514 ");
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
