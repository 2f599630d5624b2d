// End-to-end tests of the configuration records: the real harbord in a scratch copy of the
// staged tree, requests from nodes of this process over the real bus, notices caught by a
// node of this process, the store's file read back with harborctl, and harborctl dcfg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/dcfg_test_bytes.h"
#include "testsupport/eventually.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"
#include "testsupport/scratch_tree.h"

namespace {

using namespace dcfgtest;
using testing_support::Eventually;
using testing_support::PeerProcess;
using testing_support::PumpUntil;

// Runs FreshRuntimeDir once during static initialization, and SetUp fails each test if the
// returned path is empty.
const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// With this flag the manager stores its own MD5 of the name, four NUL bytes and the data, in place
// of the hash the request carries.
constexpr uint32_t kStoreHash = 8;
// Flag bit that turns a put operation into a delete of the named record.
constexpr uint32_t kDelete = 4;

// A node of this process that keeps every request it receives and answers 0.
class RecordingNode : public ServiceNode {
 public:
  explicit RecordingNode(const char* name) : ServiceNode(name, 1, 0, 0x8000, 1) {}
  struct Received {
    uint32_t code;
    std::vector<Bytes> parms;
  };
  // Copies every input parameter into received before answering, because the test inspects them
  // after this call has returned. Returning 1 with return code 0 acknowledges the command.
  int CommandReceived(Command* command) override {
    Received r{command->CommandCode(), {}};
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      const auto* b = static_cast<const uint8_t*>(command->InputParm(i));
      r.parms.emplace_back(b, b + command->InputParmLength(i));
    }
    received.push_back(std::move(r));
    command->SetReturnCode(0);
    return 1;
  }
  std::vector<Received> received;
};

struct Reply {
  uint32_t rc = 0;
  std::vector<Bytes> items;
};

// Sends a command to "SvcMgr" through `from` and waits for its reply.
Reply Ask(ServiceNode& from, uint32_t code, const std::vector<Bytes>& parms) {
  Command command(code);
  command.SetDestinationAddress("SvcMgr");
  for (const Bytes& p : parms) command.AddInputParm(p.data(), static_cast<uint32_t>(p.size()));
  // Send waits for the reply, so the return code and output parameters are read only after it
  // returns.
  from.Send(&command);
  Reply r{command.ReturnCode(), {}};
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    const auto* b = static_cast<const uint8_t*>(command.OutputParm(i));
    r.items.emplace_back(b, b + command.OutputParmLength(i));
  }
  return r;
}

struct CtlRun {
  int exitCode = -1;
  std::string out;
};

// Runs a shell command line to its end and keeps its standard output byte for byte.
CtlRun Capture(const std::string& line) {
  CtlRun run;
  FILE* p = popen(line.c_str(), "r");
  if (!p) return run;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) run.out.append(chunk, n);
  const int status = pclose(p);
  // exitCode stays -1 when popen fails or the shell did not exit normally, for example when it was
  // killed by a signal.
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

class HarbordRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    // Each test runs harbord in its own copy of the staged tree, so its store and log files start
    // fresh and are removed in TearDown.
    root_ = testing_support::CopyStagedTree();
    ASSERT_FALSE(root_.empty());
    // The debug switch file is written before harbord starts, because later tests search
    // svcmgr.log for entry and command lines.
    std::ofstream(root_ + "/log/svcmgr.dbg") << "on";
    StartHarbord();
    ctl_ = std::make_unique<RecordingNode>("Ctl");
    ASSERT_TRUE(ctl_->IsRegistered());
  }
  void TearDown() override {
    // The test's node is destroyed before harbord is stopped.
    ctl_.reset();
    StopHarbord();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  void StartHarbord() {
    harbord_ = std::make_unique<PeerProcess>(std::vector<std::string>{Bin("harbord")});
    ASSERT_GT(harbord_->pid(), 0);
    // Start returns only once the SvcMgr node is on the bus; requests sent earlier could find no
    // destination.
    ASSERT_TRUE(Eventually([] { return NodeExists("SvcMgr") != 0; }));
  }
  void StopHarbord() {
    if (!harbord_) return;
    harbord_->Kill(SIGTERM);
    const int status = harbord_->Wait(10000);
    // SIGTERM must end harbord with exit status 0 within the wait, so an unclean shutdown fails
    // the test that stopped it.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    harbord_.reset();
  }
  std::string Bin(const char* name) const { return root_ + "/bin/" + name; }
  std::string StoreFile() const { return root_ + "/data/dcfgmgr.dat"; }
  std::string Log() const {
    std::ifstream in(root_ + "/log/svcmgr.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  CtlRun Ctl(const std::string& args) { return Capture(Bin("harborctl") + " " + args); }
  // One put or delete; its result byte (-1 when the reply has another shape).
  int Change(const Bytes& op) {
    // 769 is the put/delete command. Change expects a reply of two items whose first is one byte;
    // 1 means the operation was applied.
    Reply r = Ask(*ctl_, 769, {op});
    EXPECT_EQ(r.rc, 0u);
    return r.items.size() == 2 && r.items[0].size() == 1 ? r.items[0][0] : -1;
  }

  std::string root_;
  std::unique_ptr<PeerProcess> harbord_;
  std::unique_ptr<RecordingNode> ctl_;
};

TEST_F(HarbordRecords, PutWithStoreHashSurvivesARestartWithTheStoredLayout) {
  const std::string data = "port=8080\n";
  // The hash 0xAA sent with the put is expected to be replaced by md5 because of kStoreHash.
  ASSERT_EQ(Change(Op(55, kStoreHash, ScopeOf(1), "web.cfg", data, HashOf(0xAA))), 1);
  const Hash16 md5 = Md5sumOf("web.cfg" + std::string(4, '\0') + data);

  // Restarting harbord proves the record is read back from the store file and not from memory.
  StopHarbord();
  StartHarbord();
  Reply got = Ask(*ctl_, 770, {GetRequest(ScopeOf(1), 0, "web.cfg")});
  ASSERT_EQ(got.rc, 0u);
  ASSERT_EQ(got.items.size(), 1u);
  const PeerView v = View(got.items[0]);
  EXPECT_EQ(v.type, 0u);
  EXPECT_EQ(v.flags, kStoreHash);
  EXPECT_EQ(v.hash, md5);
  EXPECT_EQ(v.data, data);
  EXPECT_EQ(v.dataLength, data.size());

  // The index at key 0, as harborctl reads it from the file.
  const CtlRun index = Ctl("bag get " + StoreFile() + " 0");
  ASSERT_EQ(index.exitCode, 0);
  const Bytes b(index.out.begin(), index.out.end());
  // The index record consists of an 8-byte header with count 1, then one 44-byte entry holding
  // type, flags, the 8-byte scope, the size 44, the name offset 52 (8 + 44), the data key and the
  // 16-byte hash, then the NUL-ended name.
  ASSERT_EQ(b.size(), 8u + 44 + 8);
  EXPECT_EQ(U32(b, 0), 1u);
  EXPECT_EQ(U32(b, 4), 8u);
  EXPECT_EQ(U32(b, 8), 0u);
  EXPECT_EQ(U32(b, 12), kStoreHash);
  EXPECT_EQ(Text(b, 16, 8), std::string(8, '\x01'));
  EXPECT_EQ(U32(b, 24), 44u);
  EXPECT_EQ(U32(b, 28), 52u);
  EXPECT_EQ(Text(b, 36, 16), std::string(md5.begin(), md5.end()));
  EXPECT_EQ(Text(b, 52, 8), std::string("web.cfg", 8));
  // The data lies under the key the header names.
  const CtlRun record = Ctl("bag get " + StoreFile() + " " + std::to_string(U32(b, 32)));
  EXPECT_EQ(record.exitCode, 0);
  EXPECT_EQ(record.out, data);
}

TEST_F(HarbordRecords, HashCheckMatchesOrSummarisesWithTheAllZeroScope) {
  ASSERT_EQ(Change(Op(1, 0, ScopeOf(1), "mine", "a", HashOf(0x01))), 1);
  ASSERT_EQ(Change(Op(2, 0, ScopeOf(0), "shared", "b", HashOf(0x02))), 1);
  ASSERT_EQ(Change(Op(3, 0, ScopeOf(2), "theirs", "c", HashOf(0x04))), 1);

  // The check over scope 1 covers its own record and the one in ScopeOf(0) but not scope 2's. So
  // 0x03 from records 0x01 and 0x02 matches and gives rc 0 with no items.
  Reply same = Ask(*ctl_, 768, {CheckRequest(ScopeOf(1), HashOf(0x03))});
  EXPECT_EQ(same.rc, 0u);
  EXPECT_TRUE(same.items.empty());

  // 0x07 also covers theirs' 0x04, so it mismatches: rc 99 and one summary of the two records the
  // scope does cover.
  Reply other = Ask(*ctl_, 768, {CheckRequest(ScopeOf(1), HashOf(0x07))});
  EXPECT_EQ(other.rc, 99u);
  ASSERT_EQ(other.items.size(), 1u);
  const Bytes& s = other.items[0];
  // The summary has an 8-byte header with count 2, then for each record a 24-byte entry followed
  // by its NUL-ended name: 24 + 5 for "mine", 24 + 7 for "shared".
  ASSERT_EQ(s.size(), 8u + 24 + 5 + 24 + 7);
  EXPECT_EQ(U32(s, 0), 2u);
  EXPECT_EQ(Text(s, 8 + 24, 5), std::string("mine", 5));
  EXPECT_EQ(U32(s, 8 + 29), 2u);
  EXPECT_EQ(Text(s, 8 + 29 + 8, 16), std::string(16, '\x02'));
  EXPECT_EQ(Text(s, 8 + 29 + 24, 7), std::string("shared", 7));

  Bytes shortCheck = CheckRequest(ScopeOf(1), HashOf(0x03));
  // A check request cut to 23 bytes is refused with rc 2.
  shortCheck.resize(23);
  EXPECT_EQ(Ask(*ctl_, 768, {shortCheck}).rc, 2u);
  // The command that only logs keeps the return code it came with.
  EXPECT_EQ(Ask(*ctl_, 772, {}).rc, 0u);
  EXPECT_NE(Log().find("ServiceManagerNode::DoDistConfigMgrHashcodeCheck.Entry!\n"),
            std::string::npos);
  EXPECT_NE(Log().find("ServiceManagerNode::DoDistConfigMgrGetAllRecords.The method is empty!\n"),
            std::string::npos);
}

// Subscribing with code 900 makes each later put or delete of "watched" reach the peer as a
// command with code 900 carrying the record.
TEST_F(HarbordRecords, SubscriberHearsOfPutsAndDeletesAndAnAbsentOneIsStarted) {
  RecordingNode peer("Peer");
  ASSERT_TRUE(peer.IsRegistered());
  Reply sub = Ask(peer, 771, {SubscribeRequest(900, "watched")});
  ASSERT_EQ(sub.rc, 0u);
  EXPECT_TRUE(sub.items.empty());

  ASSERT_EQ(Change(Op(1, 1, ScopeOf(1), "watched", "v1", HashOf(5))), 1);
  ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 1; }, 10000));
  EXPECT_EQ(peer.received[0].code, 900u);
  ASSERT_EQ(peer.received[0].parms.size(), 1u);
  PeerView v = View(peer.received[0].parms[0]);
  EXPECT_EQ(v.data, "v1");
  EXPECT_EQ(v.flags, 1u);
  EXPECT_EQ(v.hash, HashOf(5));

  ASSERT_EQ(Change(Op(1, kDelete, ScopeOf(1), "watched", "")), 1);
  ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 2; }, 10000));
  v = View(peer.received[1].parms[0]);
  // 5 is kDelete (4) together with bit 0, the flag the deleted record carried.
  EXPECT_EQ(v.flags, 5u);  // gone, and it carried bit 0
  EXPECT_EQ(v.dataLength, 0u);
  EXPECT_EQ(v.name, "watched");
  EXPECT_EQ(v.type, 1u);

  // A second subscribe keeps one entry and answers with the current records.
  ASSERT_EQ(Change(Op(2, 0, ScopeOf(1), "watched", "v2")), 1);
  ASSERT_TRUE(PumpUntil([&] { return peer.received.size() == 3; }, 10000));
  Reply again = Ask(peer, 771, {SubscribeRequest(900, "watched")});
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(View(again.items[0]).data, "v2");
  // 773 drops the subscription. A second drop finds nothing and gives rc 3.
  EXPECT_EQ(Ask(peer, 773, {SubscribeRequest(900, "watched")}).rc, 0u);
  EXPECT_EQ(Ask(peer, 773, {SubscribeRequest(900, "watched")}).rc, 3u);
  ASSERT_EQ(Change(Op(2, 0, ScopeOf(1), "watched", "v3")), 1);

  // A subscriber that asked to be started and is gone: the manager sends itself the start.
  {
    RecordingNode sleeper("Sleeper");
    // The trailing 1 asks to be started. The node is destroyed at the end of the block, so the
    // later put finds the subscriber absent.
    ASSERT_EQ(Ask(sleeper, 771, {SubscribeRequest(901, "watched", 1)}).rc, 0u);
  }
  ASSERT_FALSE(NodeExists("Sleeper"));
  ASSERT_EQ(Change(Op(2, 0, ScopeOf(1), "watched", "v4")), 1);
  EXPECT_TRUE(Eventually([&] {
    const std::string log = Log();
    const size_t put = log.rfind("DoDistConfigMgrAddUpdateDelRecords");
    // The start shows in the log as a command code 257 received after the last put handler entry.
    return put != std::string::npos &&
           log.find("CommandReceived.command code:257", put) != std::string::npos;
  })) << Log();
  // Nothing more reached the unsubscribed peer.
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(peer.received.size(), 3u);
}

TEST_F(HarbordRecords, BadOperationsFailAloneAndTheManagerStaysUp) {
  // A short second operation stops the command; the first stays applied.
  Reply shortSecond =
      Ask(*ctl_, 769,
          {Op(1, 0, ScopeOf(1), "first", "1"), Bytes(20, 0), Op(1, 0, ScopeOf(1), "x", "")});
  // The 20-byte middle operation is too short: the command ends with rc 2 and no items, yet the
  // first operation remains applied.
  EXPECT_EQ(shortSecond.rc, 2u);
  EXPECT_TRUE(shortSecond.items.empty());
  EXPECT_EQ(View(Ask(*ctl_, 770, {GetRequest(ScopeOf(1), 1, "first")}).items.at(0)).data, "1");

  // Offsets past the end fail their own operation only.
  Bytes farName = Op(1, 0, ScopeOf(1), "far", "x");
  // Bytes 16 and 20 of an operation hold the name and data offsets; pointing them past the end
  // must fail that operation alone.
  PutU32(farName, 16, 0xFFFFFF00);
  Bytes farData = Op(1, 0, ScopeOf(1), "far2", "x");
  PutU32(farData, 20, 0x7FFFFFFF);
  Reply mixed = Ask(*ctl_, 769, {farName, Op(1, 0, ScopeOf(1), "ok", "y"), farData});
  EXPECT_EQ(mixed.rc, 0u);
  ASSERT_EQ(mixed.items.size(), 2u);
  // Per-operation results, in order: the far name fails (0), "ok" is applied (1), and the far data
  // fails (0); the command itself still returns 0.
  EXPECT_EQ(mixed.items[0], (Bytes{0, 1, 0}));
  EXPECT_EQ(mixed.items[1].size(), 16u);

  EXPECT_EQ(Ask(*ctl_, 773, {SubscribeRequest(900, "never")}).rc, 3u);
  // A 4-byte subscribe request is too short and is refused with rc 2, while the manager stays
  // registered.
  EXPECT_EQ(Ask(*ctl_, 771, {Bytes{1, 0, 0, 0}}).rc, 2u);
  // Still there and answering.
  EXPECT_TRUE(NodeExists("SvcMgr"));
  EXPECT_EQ(View(Ask(*ctl_, 770, {GetRequest(ScopeOf(1), 1, "ok")}).items.at(0)).data, "y");
}

TEST_F(HarbordRecords, HarborctlDcfgPutGetListDelete) {
  const CtlRun put = Ctl("dcfg put app.name --text hello");
  EXPECT_EQ(put.exitCode, 0);
  const Hash16 md5 = Md5sumOf("app.name" + std::string(4, '\0') + "hello");
  std::string md5Hex;
  for (uint8_t c : md5) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    md5Hex += two;
  }
  // Without --scope, the put uses the all-zero scope. The printed hash is the lower-case hex MD5
  // of name, four NUL bytes and data, so flag 8 (store hash) is set.
  EXPECT_EQ(put.out, "stored app.name; scope 0000000000000000 hash " + md5Hex + "\n");

  const CtlRun get = Ctl("dcfg get app.name --json");
  EXPECT_EQ(get.exitCode, 0);
  EXPECT_EQ(get.out,
            "{\"found\":true,\"name\":\"app.name\",\"type\":0,\"flags\":8,\"scope\":"
            "\"0000000000000000\",\"hash\":\"" +
                md5Hex + "\",\"length\":5,\"data_hex\":\"68656c6c6f\",\"data\":\"hello\"}\n");

  // --hash takes 32 hex digits, and --type sets the record type.
  EXPECT_EQ(Ctl("dcfg put bin --hex 00ff --scope 0102030405060708 --type 3 --hash " +
                std::string(32, '1'))
                .exitCode,
            0);
  // Listing the explicit scope also returns app.name from the all-zero scope, as the hash check
  // above does.
  const CtlRun list = Ctl("dcfg list --scope 0102030405060708 --json");
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("{\"type\":0,\"hash\":\"" + md5Hex + "\",\"name\":\"app.name\"}"),
            std::string::npos)
      << list.out;
  EXPECT_NE(
      list.out.find("{\"type\":3,\"hash\":\"" + std::string(32, '1') + "\",\"name\":\"bin\"}"),
      std::string::npos)
      << list.out;

  EXPECT_EQ(Ctl("dcfg delete app.name").exitCode, 0);
  const CtlRun gone = Ctl("dcfg get app.name --json");
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.out, "{\"found\":false,\"name\":\"app.name\"}\n");

  // Each of these is a usage error and must exit 2; standard error is discarded.
  for (const char* bad : {"dcfg", "dcfg put x", "dcfg get", "dcfg list --scope 01",
                          "dcfg put x --text a --type 3", "dcfg frob x"}) {
    EXPECT_EQ(Ctl(std::string(bad) + " 2>/dev/null").exitCode, 2) << bad;
  }
  StopHarbord();
  // With harbord stopped, the manager cannot be reached and dcfg exits 3, set apart from not found
  // (1) and usage errors (2).
  EXPECT_EQ(Ctl("dcfg get app.name 2>/dev/null").exitCode, 3);
}

TEST_F(HarbordRecords, AnAbsentSubscriberThatAskedToBeStartedIsStarted) {
  // The manager knows a service "Peer": the demo service that registers the node "Peer".
  StopHarbord();
  // svc add runs while harbord is stopped, so the restarted manager reads the new Peer service
  // from svcmgr.ini.
  ASSERT_EQ(Ctl("svc add " + Bin("svcmgr.ini") + " Peer demosvc --args Peer").exitCode, 0);
  StartHarbord();
  {
    RecordingNode peer("Peer");
    ASSERT_EQ(Ask(peer, 771, {SubscribeRequest(900, "wake", 1)}).rc, 0u);
  }
  ASSERT_FALSE(NodeExists("Peer"));
  ASSERT_EQ(Change(Op(1, 0, ScopeOf(1), "wake", "up")), 1);
  // The put finds the subscriber absent, starts the Peer service through the manager, and demosvc
  // then registers the Peer node.
  EXPECT_TRUE(Eventually([] { return NodeExists("Peer") != 0; })) << Log();
}

}  // namespace
