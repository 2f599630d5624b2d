// End-to-end tests of the manager's services: the real harbord in a scratch installation
// tree with a real "svcmgr.ini", demosvc as the services, and a node of this test process as
// the client on a real bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/message_queue.h"
#include "platform/registry.h"
#include "platform/window.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/service_record.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_config_dir.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"
#include "testsupport/read_file.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PeerProcess;
using testing_support::PumpUntil;
using testing_support::ReadWholeFile;

// Runs a real harbord on a copy of the staged tree, with services written into svcmgr.ini and
// played by demosvc. It checks how harbord starts, counts, stops, lists, disables, delays and
// shuts down services, both through a client node in this process and through harborctl. Each test
// builds the store with Configure, then calls Start, and requests wait for NodeUp("SvcMgr").
// Results are read from command return codes and outputs, from which nodes exist on the bus, and
// from svcmgr.log, which LogInOrder checks for lines in order. ManagerCommands adds Java subagent
// files, the reboot family and commands by exact name.
const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();
const std::string& g_configDir = testing_support::FreshConfigDir();

// The start answer when a service cannot run: its program is missing, it crashes or exits at
// start, its record is disabled, or it is a subagent with no agent.
constexpr uint32_t kStartFailed = 0xFFFF0003;
// Given to a request still held while harbord quits, and to a listing with nothing to offer.
constexpr uint32_t kNotAvailable = 0xFFFF0001;
constexpr const char kVersionKey[] = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";

// A -1 from Wait counts as failure and is never passed to the wait macros.
bool ExitedWithZero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One record of the service store: program is stored as the gatherer name and arguments as the
// record's arguments.
struct ServiceConfig {
  const char* name;
  const char* program;
  const char* arguments;
  uint32_t flags;
};

// A command whose completion is written down, for requests sent without waiting.
class WatchedCommand : public Command {
 public:
  // completions must outlive the command, since Completed writes into it when the reply arrives.
  WatchedCommand(uint32_t code, std::vector<std::string>* completions, std::string tag)
      : Command(code), completions_(completions), tag_(std::move(tag)) {}
  // Notes the tag, the return code, and whether node Slow exists at that moment; "slow-up" shows
  // the reply came after the prestart had started Slow.
  void Completed() override {
    completions_->push_back(tag_ + "=" + std::to_string(ReturnCode()) +
                            (NodeExists("Slow") ? " slow-up" : " slow-down"));
  }

 private:
  std::vector<std::string>* completions_;
  std::string tag_;
};

// A scratch installation with its "svcmgr.ini", the log switched on, and a client node.
class ManagedServices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    ASSERT_FALSE(g_configDir.empty());
    // Each test starts from an empty configuration (no registry values, no shutdown command),
    // whatever the one before it stored there.
    fs::remove_all(g_configDir);
    ASSERT_TRUE(fs::create_directories(g_configDir));
    // Each test runs on its own copy of the staged tree, so the stores and logs it writes never
    // reach the next one.
    root_ = testing_support::MakeTempDir();
    ASSERT_FALSE(root_.empty());
    fs::copy(QOR_STAGE_DIR, root_, fs::copy_options::recursive);
    // The staged store is dropped, so a harbord started without Configure finds no service store.
    fs::remove(root_ + "/bin/svcmgr.ini");
    std::ofstream(root_ + "/log/svcmgr.dbg") << "on";
    // Registered before any harbord runs; all requests from Request and Ask go out through this
    // node.
    client_ = std::make_unique<ServiceNode>("TestClient", 1, 0, 0x8000, 1);
    ASSERT_TRUE(client_->IsRegistered());
  }
  void TearDown() override {
    // A harbord still running is stopped the clean way, so that its services end with it.
    if (harbord_) {
      harbord_->Kill(SIGTERM);
      harbord_->Wait(30000);
    }
    harbord_.reset();
    client_.reset();
    fs::remove_all(root_);
  }

  void Configure(const std::vector<ServiceConfig>& services) {
    // Created with a size limit of 0xFFFFFFFF. Keys count from 1 in the given order, which sets
    // the walk order of listings: Echo, Lazy, Gone, Quiet, Inside lists as Echo, Inside, Lazy once
    // Gone and Quiet are left out.
    BagFile store((root_ + "/bin/svcmgr.ini").c_str(), 0, bag::kSvcmgrStore.magic,
                  bag::kSvcmgrStore.entriesPerBlock, 0xFFFFFFFF, false, true);
    ASSERT_TRUE(store.IsOpen());
    uint32_t key = 1;
    for (const ServiceConfig& service : services) {
      ServiceRecord record;
      ASSERT_TRUE(record.setName(service.name));
      ASSERT_TRUE(record.setGathererName(service.program));
      ASSERT_TRUE(record.setArguments(service.arguments));
      record.setFlags(service.flags);
      ASSERT_TRUE(store.Write(key++, record.bytes(), ServiceRecord::kSize));
    }
    // Closed at once; a test that adds records later, such as record 100, opens the file again.
    store.Close();
  }

  // The three services of the usual tree: Echo starts at prestart, Lazy on request, Gone's
  // program does not exist.
  void ConfigureUsual() {
    Configure({{"Echo", "demosvc", "Echo", SVC_AUTOSTART},
               {"Lazy", "demosvc", "Lazy", 0},
               {"Gone", "no-such-program", "", 0}});
  }

  // A non-empty limits string reaches harbord as QOR_MANAGER_LIMITS, a comma list such as
  // "stopPollMs=100,stopPolls=3" or "periodMs=200". Start does not wait for SvcMgr, so tests
  // follow it with NodeUp.
  void Start(const std::string& limits = std::string()) {
    std::vector<std::string> env;
    if (!limits.empty()) env.push_back("QOR_MANAGER_LIMITS=" + limits);
    harbord_ = std::make_unique<PeerProcess>(std::vector<std::string>{root_ + "/bin/harbord"}, env);
    ASSERT_GT(harbord_->pid(), 0);
  }

  // The whole log is read again on each call; LogHas polls it until the text shows up or the
  // timeout passes.
  std::string Log() const { return ReadWholeFile(root_ + "/log/svcmgr.log"); }
  bool LogHas(const std::string& text, int timeoutMs = 20000) const {
    return PumpUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
  }
  // NodeUp and NodeDown poll the bus, 20 s by default.
  bool NodeUp(const char* name, int timeoutMs = 20000) {
    return PumpUntil([&] { return NodeExists(name) != 0; }, timeoutMs);
  }
  bool NodeDown(const char* name, int timeoutMs = 20000) {
    return PumpUntil([&] { return NodeExists(name) == 0; }, timeoutMs);
  }

  // Sends one request to "SvcMgr" and waits for its reply; its return code.
  uint32_t Request(uint32_t code, const std::string& name, Command* reply = nullptr) {
    // Request copies the return code and outputs into reply, because command ends with this call.
    Command command(code);
    command.SetDestinationAddress("SvcMgr");
    command.SetTimeout(60000);
    // The name goes with its NUL, and an empty name sends no parameter at all, as the listing
    // request 256 is sent.
    if (!name.empty()) command.AddInputParm(name.c_str(), static_cast<uint32_t>(name.size() + 1));
    EXPECT_TRUE(client_->Send(&command));
    if (reply) {
      for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
        reply->AddOutputParm(command.OutputParm(i), command.OutputParmLength(i));
      }
      reply->SetReturnCode(command.ReturnCode());
    }
    return command.ReturnCode();
  }

  // harbord's standard output and its children's, until a line holding text.
  std::string OutputLineWith(const std::string& text) {
    // Each read waits up to 20 s. An empty line ends the search and is returned, so the caller's
    // find fails rather than hanging.
    for (;;) {
      const std::string line = harbord_->ReadLine(20000);
      if (line.empty() || line.find(text) != std::string::npos) return line;
    }
  }

  // Each text appears in the log after the one before it.
  ::testing::AssertionResult LogInOrder(const std::vector<std::string>& texts) {
    // The search resumes after the end of the last match, so a text found only before an earlier
    // one fails: in a log "b a", {"a", "b"} fails.
    const std::string log = Log();
    size_t at = 0;
    for (const std::string& text : texts) {
      const size_t found = log.find(text, at);
      if (found == std::string::npos) {
        return ::testing::AssertionFailure() << "\"" << text << "\" missing or out of order in\n"
                                             << log;
      }
      at = found + text.size();
    }
    return ::testing::AssertionSuccess();
  }

  std::string root_;
  std::unique_ptr<ServiceNode> client_;
  std::unique_ptr<PeerProcess> harbord_;
};

TEST_F(ManagedServices, StartsTheConfiguredServicesAndAnswersStartsAndStops) {
  ConfigureUsual();
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  ASSERT_TRUE(NodeUp("Echo"));
  // Started by the prestart: its command line ends in /INIT.
  const std::string echoLine = OutputLineWith("demosvc: Echo started with");
  EXPECT_NE(echoLine.find("[Echo][/INIT]"), std::string::npos) << echoLine;
  ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
  // The prestart's log lines must come in this order, with the postponed commands processed before
  // it completes.
  EXPECT_TRUE(LogInOrder({"\nPrestartServicesThread started", "\nNumber of services is 3.",
                          "\n Create Service 0", "\n Create Service 2",
                          "\nServiceManagerNode::processPostponedCmds() entry!",
                          "\nPrestartServicesThread complete"}));
  EXPECT_EQ(NodeExists("Lazy"), 0);

  struct Step {
    uint32_t code;
    const char* name;
    uint32_t expected;
    bool lazyRunsAfter;
  };
  // The steps share state in order. 257 and 258 match names in any letter case and keep a count,
  // so Lazy ends only on the second stop, and a further stop answers 1. After each step the test
  // waits for Lazy to be up or down as marked.
  const Step steps[] = {
      {257, "Lazy", 0, true},   // started
      {257, "lazy", 0, true},   // counted once more
      {258, "Lazy", 0, true},   // counted down: it keeps running
      {258, "LAZY", 0, false},  // the last user: it ends
      {258, "Lazy", 1, false},  // nothing left to stop
      {257, "Gone", kStartFailed, false},
      {257, "Nobody", 1, false},
      {258, "Nobody", 1, false},
      {258, "dizeze", 0, false},  // never stopped, always fine
      {259, 0, 1, false},         // unknown codes
      {776, 0, 1, false},
      {0, 0, 1, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.code) + " " + (step.name ? step.name : ""));
    // A null name sends no parameter.
    EXPECT_EQ(Request(step.code, step.name ? step.name : ""), step.expected);
    if (step.lazyRunsAfter) {
      EXPECT_TRUE(NodeUp("Lazy"));
    } else {
      EXPECT_TRUE(NodeDown("Lazy"));
    }
  }
  EXPECT_NE(NodeExists("Echo"), 0);
}

TEST_F(ManagedServices, TheListingHoldsWhatCanRunThenTheVersionRecord) {
  Configure({{"Echo", "demosvc", "Echo", SVC_AUTOSTART},
             {"Lazy", "demosvc", "Lazy", 0},
             {"Gone", "no-such-program", "", 0},
             {"Quiet", "demosvc", "Quiet", SVC_NOLIST},
             {"Inside", "no-such-program", "", SVC_BUILTIN}});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  Command reply(0);
  ASSERT_EQ(Request(256, "", &reply), 0u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < reply.OutputParmCount(); ++i) {
    ASSERT_EQ(reply.OutputParmLength(i), ServiceRecord::kSize);
    names.push_back(ServiceRecord::FromBytes(reply.OutputParm(i), ServiceRecord::kSize).name());
  }
  // Walk order: the first created, then the others from the newest back.
  EXPECT_EQ(names, (std::vector<std::string>{"Echo", "Inside", "Lazy", "$$VERSION$$"}));
  // The version record is the last output; the bytes at 177 and 181 are copied in host order and
  // compared to the default 610100000 and to 1.
  const auto* version = static_cast<const uint8_t*>(reply.OutputParm(reply.OutputParmCount() - 1));
  uint32_t number = 0, dizeze = 0;
  std::memcpy(&number, version + 177, 4);
  std::memcpy(&dizeze, version + 181, 4);
  EXPECT_EQ(number, 610100000u);
  EXPECT_EQ(dizeze, 1u);
}

TEST_F(ManagedServices, RequestsDuringThePrestartAreAnsweredAfterItInArrivalOrder) {
  Configure(
      {{"Slow", "demosvc", "Slow /delay:1500", SVC_AUTOSTART}, {"Lazy", "demosvc", "Lazy", 0}});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  // Slow delays 1500 ms before it registers, so the prestart is still waiting for it here.
  ASSERT_EQ(NodeExists("Slow"), 0) << "the prestart should still wait for Slow";
  std::vector<std::string> completions;
  for (const char* tag : {"first", "second"}) {
    // Posted without waiting, so both requests are queued during the prestart; the test pumps
    // until both Completed calls have run.
    auto* command = new WatchedCommand(257, &completions, tag);
    command->SetDestinationAddress("SvcMgr");
    command->SetTimeout(60000);
    command->AddInputParm("Lazy", 5);
    ASSERT_TRUE(client_->Post(command, 1, 0));
  }
  ASSERT_TRUE(PumpUntil([&] { return completions.size() == 2; }, 30000));
  // Both came after the prestart had started Slow, in the order sent, each once.
  EXPECT_EQ(completions, (std::vector<std::string>{"first=0 slow-up", "second=0 slow-up"}));
  // Held requests are handled after the postponed-commands entry, and that is when Lazy starts.
  EXPECT_TRUE(LogInOrder(
      {"\nServiceManagerNode::processPostponedCmds() entry!", "\nService::StartService Lazy "}));
}

enum class StopBy { kPostedQuit, kSigterm };

TEST_F(ManagedServices, AQuitOrSigtermStopsEveryServiceAndHarbordExitsZero) {
  // Each pass configures again, starts a fresh harbord and ends it one way. Lazy is started by
  // request, so a service begun outside the prestart must stop too.
  for (StopBy how : {StopBy::kPostedQuit, StopBy::kSigterm}) {
    SCOPED_TRACE(static_cast<int>(how));
    ConfigureUsual();
    Start();
    ASSERT_TRUE(NodeUp("Echo"));
    ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
    ASSERT_EQ(Request(257, "Lazy"), 0u);
    if (how == StopBy::kPostedQuit) {
      // The quit goes as a thread message, with harbord's pid used as the thread id.
      ASSERT_TRUE(plat::PostThreadMessage(static_cast<plat::ThreadId>(harbord_->pid()),
                                          plat::kMsgQuit, 0, 0));
    } else {
      harbord_->Kill(SIGTERM);
    }
    EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
    EXPECT_EQ(NodeExists("Echo"), 0);
    EXPECT_EQ(NodeExists("Lazy"), 0);
    EXPECT_EQ(NodeExists("SvcMgr"), 0);
    // The destructor and shutdown lines come after exit_proc, and no service had to be killed.
    EXPECT_TRUE(LogInOrder({"\nexit_proc.Entry!\n", "\nServicemanagerNode:Destructor!",
                            "\nService::shutdownService Attempting to shutdown service: ",
                            "Service::CleanUpServices All services have been stopped"}));
    EXPECT_EQ(Log().find("Abnormally killing"), std::string::npos) << Log();
    // Released so that the next pass's Start replaces it.
    harbord_.reset();
  }
}

TEST_F(ManagedServices, AServiceThatIgnoresTheQuitIsKilledAfterTheWait) {
  Configure({{"Stubborn", "demosvc", "Stubborn /ignorequit", SVC_AUTOSTART},
             {"Echo", "demosvc", "Echo", SVC_AUTOSTART}});
  // Three polls 100 ms apart keep the wait for Stubborn short; it ignores the quit and is killed,
  // and harbord still exits 0.
  Start("stopPollMs=100,stopPolls=3");
  ASSERT_TRUE(NodeUp("Stubborn"));
  ASSERT_TRUE(NodeUp("Echo"));
  ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
  const auto before = std::chrono::steady_clock::now();
  harbord_->Kill(SIGTERM);
  EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(250));  // three polls of 100 ms were waited
  EXPECT_TRUE(NodeDown("Stubborn", 5000));
  EXPECT_TRUE(LogInOrder({"Service::CleanUpServices Waiting for service Stubborn to stop",
                          "Service::CleanUpServices Abnormally killing service Stubborn on PID: ",
                          "Service::CleanUpServices All services have been stopped"}));
}

TEST_F(ManagedServices, AQuitDuringALongPrestartEndsCleanlyAndAnswersHeldRequests) {
  Configure({{"Never", "demosvc", "Never /noregister", SVC_AUTOSTART},
             {"Later", "demosvc", "Later", SVC_AUTOSTART}});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  // Never runs but does not register, so the prestart waits for it; this log line shows the wait
  // has begun.
  ASSERT_TRUE(LogHas("SvcMgr::StartService Started native service"));
  std::vector<std::string> completions;
  auto* held = new WatchedCommand(257, &completions, "held");
  held->SetDestinationAddress("SvcMgr");
  held->SetTimeout(60000);
  held->AddInputParm("Later", 6);
  ASSERT_TRUE(client_->Post(held, 1, 0));
  // harbord has received and held the start before the SIGTERM is sent.
  ASSERT_TRUE(LogHas("\nServiceManagerNode::CommandReceived.command code:257"));
  const auto before = std::chrono::steady_clock::now();
  harbord_->Kill(SIGTERM);
  ASSERT_TRUE(PumpUntil([&] { return completions.size() == 1; }, 10000)) << Log();
  EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
  // Not the 30 seconds of Never's start wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // The held start is answered with kNotAvailable, and Slow never existed in this test, hence
  // "slow-down".
  EXPECT_EQ(completions[0], "held=" + std::to_string(kNotAvailable) + " slow-down");
  // The service after the one that was waited for never started.
  EXPECT_EQ(Log().find("\nService::StartService Later "), std::string::npos) << Log();
  EXPECT_TRUE(LogInOrder({"\nServicemanagerNode:Destructor!",
                          "Service::CleanUpServices All services have been stopped"}));
}

TEST_F(ManagedServices, AServiceThatCrashesAtStartFailsAtOnce) {
  Configure({{"Crash", "demosvc", "Crash /crash", 0}, {"Quits", "demosvc", "Quits /exit", 0}});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  // Both must fail with kStartFailed in under 5 s, rather than waiting out a start.
  for (const char* name : {"Crash", "Quits"}) {
    SCOPED_TRACE(name);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Request(257, name), kStartFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  }
}

TEST_F(ManagedServices, TheVersionComesFromTheRegistryOrIsTheDefault) {
  struct Case {
    const char* name;
    bool stored;
    int32_t value;
    int32_t reported;
  };
  // Absent, zero and negative values all report the default 610100000; a positive value is
  // reported as it is.
  for (Case c : {Case{"absent", false, 0, 610100000}, Case{"zero", true, 0, 610100000},
                 Case{"negative", true, -5, 610100000}, Case{"set", true, 620300000, 620300000}}) {
    SCOPED_TRACE(c.name);
    // Each pass wipes the config and the log, so the version line found belongs to this harbord.
    fs::remove_all(g_configDir);
    fs::create_directories(g_configDir);
    if (c.stored) {
      ASSERT_TRUE(plat::WriteRegistryU32(kVersionKey, "Version", static_cast<uint32_t>(c.value)));
    }
    fs::remove(root_ + "/log/svcmgr.log");
    // An empty store is enough; only the version line is checked.
    Configure({});
    Start();
    ASSERT_TRUE(LogHas("Nalo Agent version is "));
    EXPECT_NE(Log().find("Nalo Agent version is " + std::to_string(c.reported)), std::string::npos)
        << Log();
    harbord_->Kill(SIGTERM);
    EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
    harbord_.reset();
  }
}

// Runs harborctl of the tree; its exit code and standard output.
struct ToolRun {
  int exitCode = -1;
  std::string output;
};

ToolRun RunHarborctl(const std::string& root, const std::vector<std::string>& words) {
  std::vector<std::string> argv{root + "/bin/harborctl"};
  argv.insert(argv.end(), words.begin(), words.end());
  PeerProcess tool(argv);
  ToolRun result;
  // Lines are collected until ReadLine returns empty.
  for (std::string line = tool.ReadLine(); !line.empty(); line = tool.ReadLine()) {
    result.output += line + "\n";
  }
  const int status = tool.Wait(60000);
  // -1 unless the tool exited normally within the 60 s wait.
  result.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A harborctl command line, the exit code it must end with and a text its output must hold.
struct ToolCase {
  std::vector<std::string> words;
  int exitCode;
  const char* output;
};

void ExpectToolRuns(const std::string& root, const std::vector<ToolCase>& cases) {
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    const ToolRun result = RunHarborctl(root, c.words);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    // An empty expected text is found at position 0 of any output, so those cases check only the
    // exit code.
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
  }
}

TEST_F(ManagedServices, HarborctlListsStartsAndStopsServices) {
  auto run = [&](const std::vector<std::string>& words) { return RunHarborctl(root_, words); };
  EXPECT_EQ(run({"list"}).exitCode, 3);  // nobody to ask yet
  ConfigureUsual();
  Start();
  ASSERT_TRUE(NodeUp("Echo"));
  // Exit 0 with a message when done, 1 when harbord refuses (unknown name, missing program,
  // nothing left to stop), 2 for a wrong number of words.
  ExpectToolRuns(root_, {
                            {{"start", "Lazy"}, 0, "Lazy started"},
                            {{"start", "nobody"}, 1, ""},
                            {{"start", "Gone"}, 1, ""},
                            {{"stop", "Lazy"}, 0, "Lazy stopped"},
                            {{"stop", "Lazy"}, 1, ""},
                            {{"start"}, 2, ""},
                            {{"start", "a", "b"}, 2, ""},
                            {{"list", "extra"}, 2, ""},
                        });
  // The expected texts below include the column padding harborctl prints.
  const ToolRun listing = run({"list"});
  EXPECT_EQ(listing.exitCode, 0);
  // Echo runs, Lazy is stopped again, Gone cannot be started and is not offered.
  EXPECT_NE(listing.output.find("Echo                           running   AUTOSTART"),
            std::string::npos)
      << listing.output;
  EXPECT_NE(listing.output.find("Lazy                           stopped"), std::string::npos)
      << listing.output;
  EXPECT_EQ(listing.output.find("Gone"), std::string::npos) << listing.output;
  EXPECT_NE(listing.output.find("agent version 610100000"), std::string::npos) << listing.output;
}

// A name as a request carries it: with its NUL.
std::string Z(const std::string& name) {
  // Z("Lazy") is five bytes, the same length that posted commands give for "Lazy" by hand.
  return name + '\0';
}

// Low byte first: Le32(3600) is 10 0E 00 00, the seconds parameter of 777.
std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The manager with Java subagents, the reboot family and the commands by exact name.
class ManagerCommands : public ManagedServices {
 protected:
  // Files go into classes/extensions under the tree; every test writes them before Start.
  void WriteSubagentFile(const std::string& file, const std::string& text) {
    const std::string dir = root_ + "/classes/extensions/";
    fs::create_directories(dir);
    std::ofstream(dir + file) << text;
  }

  // A request whose input parameters are the given byte strings; the answered command.
  std::unique_ptr<Command> Ask(uint32_t code, const std::vector<std::string>& parms) {
    // Parameters are sent as given, with no NUL added, so names go through Z. Unlike Request, Ask
    // returns the command itself so that outputs can be read from it.
    auto command = std::make_unique<Command>(code);
    command->SetDestinationAddress("SvcMgr");
    command->SetTimeout(60000);
    for (const std::string& parm : parms) {
      command->AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
    }
    EXPECT_TRUE(client_->Send(command.get()));
    return command;
  }

  // The next command the fake agent reports, as "CODE SUBAGENT".
  std::string NextAgentCommand() {
    // Reads harbord's output, which carries demosvc's lines, until the agent reports a command;
    // "(none)" when the read ends first.
    const std::string prefix = "demosvc: QORAgent got ";
    const std::string line = OutputLineWith(prefix);
    const size_t at = line.find(prefix);
    return at == std::string::npos ? "(none)" : line.substr(at + prefix.size());
  }

  // When Echo is wanted it comes first, ahead of the agent in key order.
  void ConfigureAgent(bool withEcho) {
    std::vector<ServiceConfig> services;
    if (withEcho) services.push_back({"Echo", "demosvc", "Echo", 0});
    services.push_back({"QORAgent", "demosvc", "QORAgent /agent", 0});
    Configure(services);
  }
};

TEST_F(ManagerCommands, JavaSubagentsStartThroughTheAgentWhichThePrestartStarted) {
  // The subagent named like the agent comes before the agent in walk order (Echo, qoragent,
  // SubP, SubA, QORAgent): the prerequisite is still the agent, never a subagent.
  ConfigureAgent(true);
  WriteSubagentFile("a.QORSubagent",
                    "qor.extension.servicenode.0=name:SubA\n"
                    "qor.extension.servicenode.1=prestart:true name:SubP\n"
                    "qor.extension.servicenode.3=name:SubGap\n");
  // This subagent's name differs from the agent QORAgent only in letter case.
  WriteSubagentFile("b.QORSubagent", "qor.extension.servicenode.0=name:qoragent\n");
  Start();
  // SubP is loaded by the agent itself, but its start at prestart started the agent.
  const std::string agentLine = OutputLineWith("demosvc: QORAgent started with");
  // The agent's command line ends in /INIT, as Echo's does when the prestart starts it.
  EXPECT_NE(agentLine.find("[/INIT]"), std::string::npos) << agentLine;
  ASSERT_TRUE(NodeUp("QORAgent"));
  ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
  EXPECT_EQ(Request(257, "SubGap"), 1u);  // after the gap in the numbers: no such service

  // A harborctl start of a subagent reaches the agent as 257 with the subagent's name, which
  // NextAgentCommand reads.
  const ToolRun started = RunHarborctl(root_, {"start", "SubA"});
  EXPECT_EQ(started.exitCode, 0) << started.output;
  EXPECT_NE(started.output.find("SubA started"), std::string::npos) << started.output;
  EXPECT_EQ(NextAgentCommand(), "257 SubA");
  EXPECT_NE(NodeExists("SubA"), 0);
  // The subagent named like the agent lists and starts without harm.
  EXPECT_EQ(Request(256, ""), 0u);
  // The start of qoragent reaches the agent as a subagent command, and SvcMgr stays up afterwards.
  EXPECT_EQ(Request(257, "qoragent"), 0u);
  EXPECT_EQ(NextAgentCommand(), "257 qoragent");
  EXPECT_NE(NodeExists("SvcMgr"), 0);
}

TEST_F(ManagerCommands, TheAgentStopsWithTheLastSubagentAndARepeatedStopKeepsItRunning) {
  ConfigureAgent(false);
  WriteSubagentFile("ab.QORSubagent",
                    "qor.extension.servicenode.0=name:SubA\n"
                    "qor.extension.servicenode.1=name:SubB\n");
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
  EXPECT_EQ(NodeExists("QORAgent"), 0);  // nothing asked for it yet
  struct Step {
    uint32_t code;
    const char* name;
    uint32_t expected;
    const char* agentSees;
  };
  // Each step is followed by the agent's report of what it received. After the last stop the agent
  // gets 514 with no name and ends.
  const Step steps[] = {
      {257, "SubA", 0, "257 SubA"},  // starts the agent, then the subagent
      {257, "SubB", 0, "257 SubB"},  // the agent runs: counted once more
      {258, "SubA", 0, "258 SubA"},
      {258, "SubA", 1, "258 SubA"},  // asked again, answered "no such subagent"; no 514
      {258, "SubB", 0, "258 SubB"},  // the last user: the agent is told to stop
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.code) + " " + step.name);
    EXPECT_EQ(Request(step.code, step.name), step.expected) << Log();
    EXPECT_EQ(NextAgentCommand(), step.agentSees);
  }
  EXPECT_EQ(NextAgentCommand(), "514 ");
  EXPECT_TRUE(NodeDown("QORAgent"));
}

TEST_F(ManagerCommands, ASubagentNamedLikeTheAgentWithoutTheAgentFailsCleanly) {
  Configure({});
  WriteSubagentFile("x.QORSubagent",
                    "qor.extension.servicenode.0=name:qoragent\n"
                    "qor.extension.servicenode.1=name:SubA\n");
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  // Neither can run without the agent: nothing is listed, and starts fail, harbord goes on.
  EXPECT_EQ(Request(256, ""), kNotAvailable);
  EXPECT_EQ(Request(257, "qoragent"), kStartFailed);
  EXPECT_EQ(Request(257, "SubA"), kStartFailed);
  EXPECT_EQ(Request(256, ""), kNotAvailable);
}

TEST_F(ManagerCommands, RecordsByExactNameAndForcedDisableAndEnable) {
  ServiceRecord echo;
  ASSERT_TRUE(echo.setName("Echo"));
  ASSERT_TRUE(echo.setGathererName("demosvc"));
  ASSERT_TRUE(echo.setArguments("Echo"));
  echo.setFlags(SVC_AUTOSTART);
  // The reserved bytes are sent back as stored.
  std::vector<uint8_t> stored(echo.bytes(), echo.bytes() + ServiceRecord::kSize);
  // Bytes 0 to 7 and from 177 to the end are filled with marks; 263 must return Echo's record byte
  // for byte, so these parts must come back as stored.
  for (size_t i = 0; i < 8; ++i) stored[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 177; i < ServiceRecord::kSize; ++i) stored[i] = static_cast<uint8_t>(i);
  // The two Twin records share a name; record 100, written next, makes Echo the fourth record,
  // with autostart.
  Configure({{"Lazy", "demosvc", "Lazy", 0},
             {"Twin", "no-such-program", "", 0},
             {"Twin", "no-such-program", "", 0}});
  {
    BagFile store((root_ + "/bin/svcmgr.ini").c_str(), 0, bag::kSvcmgrStore.magic,
                  bag::kSvcmgrStore.entriesPerBlock, 0xFFFFFFFF, false, true);
    ASSERT_TRUE(store.Write(100, stored.data(), ServiceRecord::kSize));
    store.Close();
  }
  Start();
  ASSERT_TRUE(NodeUp("Echo"));

  // Echo is asked twice and lazy has the wrong case: the reply holds each match once and nothing
  // for lazy.
  const auto records = Ask(263, {Z("Echo"), Z("lazy"), Z("Echo"), Z("Twin")});
  EXPECT_EQ(records->ReturnCode(), 0u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < records->OutputParmCount(); ++i) {
    ASSERT_EQ(records->OutputParmLength(i), ServiceRecord::kSize);
    const ServiceRecord record =
        ServiceRecord::FromBytes(records->OutputParm(i), ServiceRecord::kSize);
    names.push_back(record.name());
    if (record.name() == "Echo") {
      EXPECT_EQ(std::memcmp(records->OutputParm(i), stored.data(), ServiceRecord::kSize), 0);
    }
  }
  // Each matching service once, letter case counts, both services of the shared name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Echo", "Twin", "Twin"}));
  // With no parameter there are no records, but the request is still answered.
  EXPECT_EQ(Ask(263, {})->OutputParmCount(), 0u);

  struct Step {
    uint32_t code;
    const char* name;
    uint32_t expected;
  };
  // 268 disables and 269 enables by exact name: 3 for an empty name (a lone NUL), 4 for an unknown
  // name or the wrong case, 0 when done. A disabled record answers 257 with kStartFailed, and
  // disabling the shared name disables both Twins.
  const Step steps[] = {
      {268, "", 3},     {268, "Nobody", 4},
      {268, "echo", 4},  // letter case counts
      {268, "Echo", 0}, {257, "Echo", kStartFailed},
      {269, "", 3},     {269, "ECHO", 4},
      {269, "Echo", 0}, {257, "Echo", 0},
      {268, "Twin", 0}, {257, "Twin", kStartFailed},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.code) + " " + step.name);
    EXPECT_EQ(Ask(step.code, {Z(step.name)})->ReturnCode(), step.expected);
    // A disable never stops what runs.
    EXPECT_NE(NodeExists("Echo"), 0);
  }
  EXPECT_EQ(Ask(268, {})->ReturnCode(), 3u);  // no parameter at all
  // Twin is logged twice, once for each record.
  EXPECT_TRUE(LogInOrder({"SvcMgr::ForceEnableDisable Echo is DISABLED.",
                          "SvcMgr::ForceEnableDisable Echo is ENABLED.",
                          "SvcMgr::ForceEnableDisable Twin is DISABLED.",
                          "SvcMgr::ForceEnableDisable Twin is DISABLED."}));

  // While disabled a running service is not offered.
  ASSERT_EQ(Ask(268, {Z("Echo")})->ReturnCode(), 0u);
  // Echo keeps running, yet the listing leaves it out.
  const auto listing = Ask(256, {});
  for (uint32_t i = 0; i < listing->OutputParmCount(); ++i) {
    EXPECT_NE(ServiceRecord::FromBytes(listing->OutputParm(i), listing->OutputParmLength(i)).name(),
              "Echo");
  }

  // harborctl disable and enable keep the exact-name rule ("lazy" fails). delay answers 1 for an
  // unknown name and 2 for seconds that are missing, negative or beyond 32 bits.
  ExpectToolRuns(root_, {
                            {{"disable", "Lazy"}, 0, "Lazy disabled"},
                            {{"start", "Lazy"}, 1, ""},
                            {{"enable", "Lazy"}, 0, "Lazy enabled"},
                            {{"start", "Lazy"}, 0, "Lazy started"},
                            {{"disable", "lazy"}, 1, ""},
                            {{"enable", "Nobody"}, 1, ""},
                            {{"disable"}, 2, ""},
                            {{"enable", "a", "b"}, 2, ""},
                            {{"delay", "Nobody", "5"}, 1, ""},
                            {{"delay", "Lazy"}, 2, ""},
                            {{"delay", "Lazy", "-1"}, 2, ""},
                            {{"delay", "Lazy", "4294967296"}, 2, ""},
                        });
}

TEST_F(ManagerCommands, RequestsOnTheTableDuringThePrestartWaitForIt) {
  Configure(
      {{"Slow", "demosvc", "Slow /delay:1500", SVC_AUTOSTART}, {"Lazy", "demosvc", "Lazy", 0}});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  ASSERT_EQ(NodeExists("Slow"), 0) << "the prestart should still wait for Slow";
  std::vector<std::string> completions;
  // Disable, records, a one-hour delay and enable, all on Lazy, are posted while Slow is still
  // starting; each must answer 0 after Slow is up, in the order sent.
  const std::pair<uint32_t, std::vector<std::string>> requests[] = {
      {268, {Z("Lazy")}}, {263, {Z("Lazy")}}, {777, {Z("Lazy"), Le32(3600)}}, {269, {Z("Lazy")}}};
  for (const auto& [code, parms] : requests) {
    auto* command = new WatchedCommand(code, &completions, std::to_string(code));
    command->SetDestinationAddress("SvcMgr");
    command->SetTimeout(60000);
    for (const std::string& parm : parms) {
      command->AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
    }
    ASSERT_TRUE(client_->Post(command, 1, 0));
  }
  ASSERT_TRUE(PumpUntil([&] { return completions.size() == 4; }, 30000));
  // Lazy is created after Slow has started: each request found it.
  EXPECT_EQ(completions, (std::vector<std::string>{"268=0 slow-up", "263=0 slow-up",
                                                   "777=0 slow-up", "269=0 slow-up"}));
}

TEST_F(ManagerCommands, ADelayedStartIsServedByThePeriod) {
  ConfigureUsual();
  // periodMs=200 makes the periodic check frequent enough to serve a one-second delay within the
  // NodeUp wait.
  Start("periodMs=200");
  ASSERT_TRUE(NodeUp("Echo"));
  EXPECT_EQ(Ask(777, {Z("Nobody"), Le32(1)})->ReturnCode(), 1u);
  EXPECT_EQ(Ask(777, {Z("Lazy")})->ReturnCode(), 2u);          // no number of seconds
  EXPECT_EQ(Ask(777, {Z("Lazy"), "\x01"})->ReturnCode(), 2u);  // too short to be one
  // 777 through harborctl accepts the lowercase name, unlike disable; Lazy is not up at once but
  // comes up within 10 s.
  const ToolRun delayed = RunHarborctl(root_, {"delay", "lazy", "1"});
  EXPECT_EQ(delayed.exitCode, 0) << delayed.output;
  EXPECT_EQ(NodeExists("Lazy"), 0);
  EXPECT_TRUE(NodeUp("Lazy", 10000));
  EXPECT_TRUE(
      LogInOrder({"\nService::SetStartDelay Lazy in 1 seconds", "\nService::StartService Lazy "}));
}

TEST_F(ManagerCommands, TheRebootFamilyRunsTheConfiguredCommand) {
  // The script appends its first argument to record, one line per stop; its path goes into
  // shutdown-command in the config directory.
  const std::string script = root_ + "/record-stop";
  const std::string record = root_ + "/stops";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << record << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(g_configDir + "/shutdown-command") << script << "\n";
  ConfigureUsual();
  Start();
  ASSERT_TRUE(NodeUp("Echo"));
  struct Step {
    uint32_t code;
    const char* recordAfter;
    const char* logged;  // appears after the previous step's text
  };
  // 260, 270 and 271 run the command with reboot, poweroff and shutdown and log their step; 275
  // and 276 run nothing and log no RebootSystem line. The record file keeps growing, so each
  // expected text includes the earlier ones.
  const Step steps[] = {
      {260, "reboot\n", "RebootSystem.set RebootCount=0\n"},
      {270, "reboot\npoweroff\n", "\nServiceManagerNode::CheckForReboot Doing POWEROFF"},
      {271, "reboot\npoweroff\nshutdown\n", "\nServiceManagerNode::CheckForReboot Doing SHUTDOWN"},
      {275, "reboot\npoweroff\nshutdown\n", nullptr},  // only the reboot count is set
      {276, "reboot\npoweroff\nshutdown\n", nullptr},
      {260, "reboot\npoweroff\nshutdown\nreboot\n", "RebootSystem.set RebootCount=10\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.code);
    // Only the part of the log added by this request is examined.
    const std::string logBefore = Log();
    EXPECT_EQ(Request(step.code, ""), 0u);
    EXPECT_EQ(ReadWholeFile(record), step.recordAfter);
    const std::string added = Log().substr(logBefore.size());
    if (step.logged) {
      EXPECT_NE(added.find(step.logged), std::string::npos) << added;
      EXPECT_NE(added.find("ExitWindowsEx returned = 1"), std::string::npos) << added;
    } else {
      EXPECT_EQ(added.find("RebootSystem"), std::string::npos) << added;
    }
  }
  const ToolRun asked = RunHarborctl(root_, {"poweroff"});
  EXPECT_EQ(asked.exitCode, 0) << asked.output;
  // harborctl poweroff runs the command as 270 did.
  EXPECT_EQ(ReadWholeFile(record), "reboot\npoweroff\nshutdown\nreboot\npoweroff\n");

  // Without a command the stop fails, says so, and the manager goes on answering.
  fs::remove(g_configDir + "/shutdown-command");
  EXPECT_EQ(Request(260, ""), 0u);
  EXPECT_TRUE(
      LogInOrder({"\nServiceManagerNode::CheckForReboot ExitWindowsEx returned = 0",
                  "\nServiceManagerNode::CheckForReboot ExitWindowsEx GetLastError=",
                  "\nServiceManagerNode::CheckForReboot InitiateSystemShutdown returned = 0"}));
  EXPECT_EQ(Request(256, ""), 0u);
  // An extra word gives exit 2.
  EXPECT_EQ(RunHarborctl(root_, {"reboot", "now"}).exitCode, 2);
}

// Filled by the window procedure as PumpUntil pumps messages on this thread; cleared before the
// window exists.
std::vector<uint32_t> g_networkMessages;

// Keeps only messages whose two parameters are both zero.
intptr_t NetworkWindowProc(plat::WindowHandle, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (wParam == 0 && lParam == 0) g_networkMessages.push_back(msg);
  return 0;
}

TEST_F(ManagerCommands, TheNetworkWakeUpReachesThePublishedWindowIfThereIsOne) {
  Configure({});
  Start();
  ASSERT_TRUE(NodeUp("SvcMgr"));
  EXPECT_EQ(Request(778, ""), 0u);  // nobody to wake: answered all the same
  g_networkMessages.clear();
  // A window with this class and title is the one 778 reaches; without it the request is still
  // answered 0.
  const plat::WindowHandle window =
      plat::CreateWindow("QORIPCNetworkIPC", "IT_Solvane", NetworkWindowProc, nullptr);
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Request(778, ""), 0u);
  // Delivered while PumpUntil pumps; exactly one message, 0x467, is expected.
  EXPECT_TRUE(PumpUntil([] { return !g_networkMessages.empty(); }, 10000));
  EXPECT_EQ(g_networkMessages, std::vector<uint32_t>{0x467});
  EXPECT_TRUE(plat::DestroyWindow(window));
}

}  // namespace
