// End-to-end tests of the manager's services: the real harbord in a scratch installation
// tree with a real "svcmgr.ini", demosvc as the services, and a node of this test process as
// the client on a real bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/service_record.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_config_dir.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PeerProcess;
using testing_support::PumpUntil;

const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();
const std::string& g_configDir = testing_support::FreshConfigDir();

constexpr uint32_t kStartFailed = 0xFFFF0003;
constexpr uint32_t kNotAvailable = 0xFFFF0001;
constexpr const char kVersionKey[] = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool ExitedWithZero(int status) {
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ServiceConfig {
  const char* name;
  const char* program;
  const char* arguments;
  uint32_t flags;
};

// A command whose completion is written down, for requests sent without waiting.
class WatchedCommand : public Command {
 public:
  WatchedCommand(uint32_t code, std::vector<std::string>* completions, std::string tag)
      : Command(code), completions_(completions), tag_(std::move(tag)) {}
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
    root_ = testing_support::MakeTempDir();
    ASSERT_FALSE(root_.empty());
    fs::copy(QOR_STAGE_DIR, root_, fs::copy_options::recursive);
    fs::remove(root_ + "/bin/svcmgr.ini");
    std::ofstream(root_ + "/log/svcmgr.dbg") << "on";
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
    store.Close();
  }

  // The three services of the usual tree: Echo starts at prestart, Lazy on request, Gone's
  // program does not exist.
  void ConfigureUsual() {
    Configure({{"Echo", "demosvc", "Echo", SVC_AUTOSTART},
               {"Lazy", "demosvc", "Lazy", 0},
               {"Gone", "no-such-program", "", 0}});
  }

  void Start(const std::string& limits = std::string()) {
    std::vector<std::string> env;
    if (!limits.empty()) env.push_back("QOR_MANAGER_LIMITS=" + limits);
    harbord_ = std::make_unique<PeerProcess>(std::vector<std::string>{root_ + "/bin/harbord"}, env);
    ASSERT_GT(harbord_->pid(), 0);
  }

  std::string Log() const { return ReadFile(root_ + "/log/svcmgr.log"); }
  bool LogHas(const std::string& text, int timeoutMs = 20000) const {
    return PumpUntil([&] { return Log().find(text) != std::string::npos; }, timeoutMs);
  }
  bool NodeUp(const char* name, int timeoutMs = 20000) {
    return PumpUntil([&] { return NodeExists(name) != 0; }, timeoutMs);
  }
  bool NodeDown(const char* name, int timeoutMs = 20000) {
    return PumpUntil([&] { return NodeExists(name) == 0; }, timeoutMs);
  }

  // Sends one request to "SvcMgr" and waits for its reply; its return code.
  uint32_t Request(uint32_t code, const std::string& name, Command* reply = nullptr) {
    Command command(code);
    command.SetDestinationAddress("SvcMgr");
    command.SetTimeout(60000);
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
    for (;;) {
      const std::string line = harbord_->ReadLine(20000);
      if (line.empty() || line.find(text) != std::string::npos) return line;
    }
  }

  // Each text appears in the log after the one before it.
  ::testing::AssertionResult LogInOrder(const std::vector<std::string>& texts) {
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
  ASSERT_EQ(NodeExists("Slow"), 0) << "the prestart should still wait for Slow";
  std::vector<std::string> completions;
  for (const char* tag : {"first", "second"}) {
    auto* command = new WatchedCommand(257, &completions, tag);
    command->SetDestinationAddress("SvcMgr");
    command->SetTimeout(60000);
    command->AddInputParm("Lazy", 5);
    ASSERT_TRUE(client_->Post(command, 1, 0));
  }
  ASSERT_TRUE(PumpUntil([&] { return completions.size() == 2; }, 30000));
  // Both came after the prestart had started Slow, in the order sent, each once.
  EXPECT_EQ(completions, (std::vector<std::string>{"first=0 slow-up", "second=0 slow-up"}));
  EXPECT_TRUE(LogInOrder(
      {"\nServiceManagerNode::processPostponedCmds() entry!", "\nService::StartService Lazy "}));
}

enum class StopBy { kPostedQuit, kSigterm };

TEST_F(ManagedServices, AQuitOrSigtermStopsEveryServiceAndHarbordExitsZero) {
  for (StopBy how : {StopBy::kPostedQuit, StopBy::kSigterm}) {
    SCOPED_TRACE(static_cast<int>(how));
    ConfigureUsual();
    Start();
    ASSERT_TRUE(NodeUp("Echo"));
    ASSERT_TRUE(LogHas("\nPrestartServicesThread complete"));
    ASSERT_EQ(Request(257, "Lazy"), 0u);
    if (how == StopBy::kPostedQuit) {
      ASSERT_TRUE(plat::PostThreadMessage(static_cast<plat::ThreadId>(harbord_->pid()),
                                          plat::kMsgQuit, 0, 0));
    } else {
      harbord_->Kill(SIGTERM);
    }
    EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
    EXPECT_EQ(NodeExists("Echo"), 0);
    EXPECT_EQ(NodeExists("Lazy"), 0);
    EXPECT_EQ(NodeExists("SvcMgr"), 0);
    EXPECT_TRUE(LogInOrder({"\nexit_proc.Entry!\n", "\nServicemanagerNode:Destructor!",
                            "\nService::shutdownService Attempting to shutdown service: ",
                            "Service::CleanUpServices All services have been stopped"}));
    EXPECT_EQ(Log().find("Abnormally killing"), std::string::npos) << Log();
    harbord_.reset();
  }
}

TEST_F(ManagedServices, AServiceThatIgnoresTheQuitIsKilledAfterTheWait) {
  Configure({{"Stubborn", "demosvc", "Stubborn /ignorequit", SVC_AUTOSTART},
             {"Echo", "demosvc", "Echo", SVC_AUTOSTART}});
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
  ASSERT_TRUE(LogHas("SvcMgr::StartService Started native service"));
  std::vector<std::string> completions;
  auto* held = new WatchedCommand(257, &completions, "held");
  held->SetDestinationAddress("SvcMgr");
  held->SetTimeout(60000);
  held->AddInputParm("Later", 6);
  ASSERT_TRUE(client_->Post(held, 1, 0));
  ASSERT_TRUE(LogHas("\nServiceManagerNode::CommandReceived.command code:257"));
  const auto before = std::chrono::steady_clock::now();
  harbord_->Kill(SIGTERM);
  ASSERT_TRUE(PumpUntil([&] { return completions.size() == 1; }, 10000)) << Log();
  EXPECT_TRUE(ExitedWithZero(harbord_->Wait(20000)));
  // Not the 30 seconds of Never's start wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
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
  for (Case c : {Case{"absent", false, 0, 610100000}, Case{"zero", true, 0, 610100000},
                 Case{"negative", true, -5, 610100000}, Case{"set", true, 620300000, 620300000}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(g_configDir);
    fs::create_directories(g_configDir);
    if (c.stored) {
      ASSERT_TRUE(plat::WriteRegistryU32(kVersionKey, "Version", static_cast<uint32_t>(c.value)));
    }
    fs::remove(root_ + "/log/svcmgr.log");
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

TEST_F(ManagedServices, HarborctlListsStartsAndStopsServices) {
  auto run = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv{root_ + "/bin/harborctl"};
    argv.insert(argv.end(), words.begin(), words.end());
    PeerProcess tool(argv);
    ToolRun result;
    for (std::string line = tool.ReadLine(); !line.empty(); line = tool.ReadLine()) {
      result.output += line + "\n";
    }
    const int status = tool.Wait(60000);
    result.exitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  };
  EXPECT_EQ(run({"list"}).exitCode, 3);  // nobody to ask yet
  ConfigureUsual();
  Start();
  ASSERT_TRUE(NodeUp("Echo"));
  struct Case {
    std::vector<std::string> words;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {{"start", "Lazy"}, 0, "Lazy started"},
      {{"start", "nobody"}, 1, ""},
      {{"start", "Gone"}, 1, ""},
      {{"stop", "Lazy"}, 0, "Lazy stopped"},
      {{"stop", "Lazy"}, 1, ""},
      {{"start"}, 2, ""},
      {{"start", "a", "b"}, 2, ""},
      {{"list", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    const ToolRun result = run(c.words);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
  }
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

}  // namespace
