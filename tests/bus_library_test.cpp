// The bus library by itself, between real processes: delivery both ways, absent nodes,
// large messages, order under load, the receiving thread, ticks, and other users kept out.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/message_format.h"
#include "platform/byte_order.h"
#include "qoripc/local_nodes.h"
#include "qoripc/qoripc.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

using testing_support::Inbox;
using testing_support::PeerProcess;
using testing_support::PumpUntil;

namespace {

const std::string& g_runtime = testing_support::FreshRuntimeDir();

// demosvc echoes every request; it is the far end of most tests here.
struct EchoPeer {
  explicit EchoPeer(const char* name) : process({testing_support::StagedProgram("demosvc"), name}) {
    ready = process.ReadLine() == std::string("demosvc: node ") + name + " registered";
  }
  PeerProcess process;
  bool ready = false;
};

// A node of this process on the calling thread, with its inbox.
struct LocalNode {
  explicit LocalNode(const char* n) : name(n) { id = CreateSvcNode(n, &inbox, Inbox::Receive); }
  ~LocalNode() {
    if (id) DeleteSvcNode(name.c_str());
  }
  std::string name;
  Inbox inbox;
  uint32_t id = 0;
};

uint8_t* Request(const char* from, const char* to, uint32_t code, const std::string& parm) {
  Command command(code);
  command.SetReturnAddress(from);
  command.SetDestinationAddress(to);
  if (!parm.empty()) command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
  return command.BuildRequest();
}

TEST(BusLibrary, RequestAndReplyCrossBetweenTwoProcesses) {
  EchoPeer echo("echo");
  ASSERT_TRUE(echo.ready);
  LocalNode me("tester");
  ASSERT_NE(me.id, 0u);
  EXPECT_TRUE(SvcNodeExists("echo"));
  EXPECT_TRUE(SvcNodeExists("tester"));

  uint8_t* request = Request("tester", "echo", 42, "ping");
  const uint32_t sequence = plat::LoadLe32(request + msgfmt::kOffSequence);
  ASSERT_TRUE(EnqueueMessage(request));  // the library owns it now
  ASSERT_TRUE(PumpUntil([&] { return !me.inbox.messages.empty(); }));

  msgfmt::ParsedMessage reply;
  ASSERT_TRUE(reply.Parse(me.inbox.messages[0].data(), me.inbox.messages[0].size()));
  EXPECT_EQ(reply.kind, msgfmt::kKindReply);
  EXPECT_EQ(reply.sequence, sequence);
  EXPECT_EQ(reply.code, 0u);
  EXPECT_STREQ(reply.returnAddress, "echo");
  EXPECT_STREQ(reply.destinationAddress, "tester");
  ASSERT_EQ(reply.parmCount, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Parm(0).data), reply.Parm(0).length),
            "ping");
}

TEST(BusLibrary, NodeOfKilledProcessIsAbsentAtOnceAndItsNameCanBeTaken) {
  EchoPeer echo("victim");
  ASSERT_TRUE(echo.ready);
  ASSERT_TRUE(SvcNodeExists("victim"));
  LocalNode taken("victim");
  EXPECT_EQ(taken.id, 0u) << "a live node's name must not be taken twice";

  echo.process.Kill(SIGKILL);
  ASSERT_NE(echo.process.Wait(), -1);
  EXPECT_FALSE(SvcNodeExists("victim"));
  uint8_t* request = Request("x", "victim", 1, "");
  EXPECT_FALSE(EnqueueMessage(request));
  FreeMessage(request);

  LocalNode heir("victim");
  ASSERT_NE(heir.id, 0u);
  EXPECT_TRUE(SvcNodeExists("victim"));
  // The heir receives what is sent to the name now.
  LocalNode me("sender");
  ASSERT_TRUE(EnqueueMessage(Request("sender", "victim", 7, "for the heir")));
  EXPECT_TRUE(PumpUntil([&] { return heir.inbox.messages.size() == 1; }));
}

TEST(BusLibrary, MessageToMissingNodeIsRefusedAndStaysTheCallers) {
  uint8_t* request = Request("me", "nobody", 5, "still mine");
  const std::vector<uint8_t> before(request, request + plat::LoadLe32(request));
  EXPECT_EQ(EnqueueMessage(request), 0);
  EXPECT_EQ(EnqueueMessage2(request, 1), 0);
  EXPECT_EQ(EnqueueMessage3(request, 2), 0);
  EXPECT_EQ(EnqueueMessage4(request, 0), QORIPC_E_NO_NODE);
  // Still ours and unchanged (the sanitizer build catches a buffer the library freed).
  EXPECT_EQ(std::vector<uint8_t>(request, request + before.size()), before);
  FreeMessageBuffer(request);

  // A node that was deleted is missing too, also for a sender that had reached it before.
  {
    LocalNode gone("gone");
    ASSERT_TRUE(EnqueueMessage(Request("me", "gone", 1, "")));
    ASSERT_TRUE(PumpUntil([&] { return gone.inbox.messages.size() == 1; }));
  }
  EXPECT_FALSE(SvcNodeExists("gone"));
  request = Request("me", "gone", 2, "");
  EXPECT_EQ(EnqueueMessage(request), 0);
  FreeMessage(request);
}

TEST(BusLibrary, LongAndOddNamesAreNodesOfTheirOwn) {
  // Names too long for a socket path are shortened; two that differ only at their end must
  // still be two nodes. Separators and "::" are ordinary characters of a name.
  const std::string base(300, 'n');
  LocalNode first((base + "1").c_str()), second((base + "2").c_str());
  LocalNode remote("OTHERSYS::SvcMgr"), slashed("../bus/x"), empty("");
  ASSERT_NE(first.id, 0u);
  ASSERT_NE(second.id, 0u);
  ASSERT_NE(remote.id, 0u);
  ASSERT_NE(slashed.id, 0u);
  ASSERT_NE(empty.id, 0u);
  EXPECT_FALSE(SvcNodeExists((base + "3").c_str()));
  EXPECT_FALSE(SvcNodeExists("OTHERSYS"));
  for (LocalNode* node : {&first, &second, &remote, &slashed, &empty}) {
    ASSERT_TRUE(EnqueueMessage(Request("me", node->name.c_str(), 1, node->name)));
  }
  ASSERT_TRUE(PumpUntil([&] {
    for (LocalNode* node : {&first, &second, &remote, &slashed, &empty}) {
      if (node->inbox.messages.size() != 1) return false;
    }
    return true;
  }));
  for (LocalNode* node : {&first, &second, &remote, &slashed, &empty}) {
    msgfmt::ParsedMessage m;
    ASSERT_TRUE(m.Parse(node->inbox.messages[0].data(), node->inbox.messages[0].size()));
    EXPECT_STREQ(m.destinationAddress, node->name.c_str());
  }
}

TEST(BusLibrary, MalformedMessagesAreRefusedBeforeSending) {
  LocalNode target("target");
  uint8_t* request = Request("me", "target", 1, "abc");
  const uint32_t total = plat::LoadLe32(request);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"header length", msgfmt::kOffHeaderLength, 31},
      {"destination past the end", msgfmt::kOffDestOffset, static_cast<uint8_t>(total)},
      {"destination without its zero", msgfmt::kOffDestLength, 3},
      {"total below the header", msgfmt::kOffTotalLength, 31},
  };
  for (const Case& c : cases) {
    const uint8_t saved = request[c.offset];
    request[c.offset] = c.value;
    EXPECT_EQ(EnqueueMessage4(request, 0), QORIPC_E_BAD_MESSAGE) << c.what;
    request[c.offset] = saved;
  }
  EXPECT_EQ(EnqueueMessage4(request, 0), 0);
  EXPECT_EQ(EnqueueMessage4(nullptr, 0), QORIPC_E_BAD_MESSAGE);
  FreeMessage(request);
}

// A raw connection to a node's socket, for feeding it bytes the library would never send.
int ConnectRaw(const char* node) {
  const std::string path = g_runtime + "/bus/" + node + ".sock";
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(BusLibrary, StreamsAreCutIntoWholeMessagesAndImpossibleLengthsDropTheConnection) {
  LocalNode node("framed");
  ASSERT_NE(node.id, 0u);
  uint8_t* request = Request("raw", "framed", 11, std::string(100, 'x'));
  const uint32_t total = plat::LoadLe32(request);

  // One message trickling in a byte at a time, then two in one write.
  const int slow = ConnectRaw("framed");
  ASSERT_GE(slow, 0);
  for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(write(slow, request + i, 1), 1);
  std::vector<uint8_t> twice(request, request + total);
  twice.insert(twice.end(), request, request + total);
  ASSERT_EQ(write(slow, twice.data(), twice.size()), static_cast<ssize_t>(twice.size()));
  ASSERT_TRUE(PumpUntil([&] { return node.inbox.messages.size() == 3; }));
  for (const auto& m : node.inbox.messages) {
    EXPECT_EQ(m, std::vector<uint8_t>(request, request + total));
  }

  // Lengths no message can have: the connection is dropped, the node lives on.
  for (uint32_t bad : {0u, 31u, 0x7FFFFFFFu}) {
    const int fd = ConnectRaw("framed");
    ASSERT_GE(fd, 0);
    uint8_t header[32] = {};
    plat::StoreLe32(header, bad);
    ASSERT_EQ(write(fd, header, sizeof header), 32);
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0) << bad << ": the node should hang up";
    close(fd);
  }
  close(slow);
  ASSERT_TRUE(EnqueueMessage(request));
  EXPECT_TRUE(PumpUntil([&] { return node.inbox.messages.size() == 4; }));
}

TEST(BusLibrary, SixteenMebibyteMessageArrivesWhole) {
  EchoPeer echo("big");
  ASSERT_TRUE(echo.ready);
  LocalNode me("asker");
  std::string payload(16u << 20, '\0');
  std::mt19937 random(1234);
  for (char& c : payload) c = static_cast<char>(random());
  ASSERT_TRUE(EnqueueMessage(Request("asker", "big", 9, payload)));
  ASSERT_TRUE(PumpUntil([&] { return !me.inbox.messages.empty(); }, 60000));
  msgfmt::ParsedMessage reply;
  ASSERT_TRUE(reply.Parse(me.inbox.messages[0].data(), me.inbox.messages[0].size()));
  ASSERT_EQ(reply.parmCount, 1);
  ASSERT_EQ(reply.Parm(0).length, payload.size());
  EXPECT_EQ(0, std::memcmp(reply.Parm(0).data, payload.data(), payload.size()));
}

TEST(BusLibrary, MessagesFromOneNodeToAnotherKeepTheirOrderUnderLoad) {
  LocalNode me("sink");
  ASSERT_NE(me.id, 0u);
  constexpr uint32_t kCount = 3000;
  PeerProcess peer({testing_support::TestProgram("bus_peer"), "burst", "source", "sink",
                    std::to_string(kCount)});
  ASSERT_TRUE(PumpUntil([&] { return me.inbox.messages.size() == kCount; }, 120000))
      << me.inbox.messages.size() << " arrived";
  EXPECT_EQ(peer.ReadLine(), "sent " + std::to_string(kCount));
  for (uint32_t i = 0; i < kCount; ++i) {
    msgfmt::ParsedMessage m;
    ASSERT_TRUE(m.Parse(me.inbox.messages[i].data(), me.inbox.messages[i].size())) << i;
    ASSERT_EQ(m.code, i) << "out of order";
    ASSERT_STREQ(m.returnAddress, "source");
  }
  ASSERT_TRUE(
      plat::PostThreadMessage(static_cast<plat::ThreadId>(peer.pid()), plat::kMsgQuit, 0, 0));
  const int status = peer.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Checks that the numbered requests of a bus_peer burst arrived whole and in order.
void ExpectBurstInOrder(const Inbox& inbox, uint32_t count) {
  ASSERT_EQ(inbox.messages.size(), count);
  for (uint32_t i = 0; i < count; ++i) {
    msgfmt::ParsedMessage m;
    ASSERT_TRUE(m.Parse(inbox.messages[i].data(), inbox.messages[i].size())) << i;
    ASSERT_EQ(m.code, i) << "out of order";
    ASSERT_EQ(m.parmCount, 2) << i;
    uint32_t number = 0;
    ASSERT_EQ(m.Parm(0).length, 4u) << i;
    std::memcpy(&number, m.Parm(0).data, 4);
    ASSERT_EQ(number, i);
    // The filler bus_peer adds: its size varies with the number, every byte is the number.
    const msgfmt::ParmView filler = m.Parm(1);
    ASSERT_EQ(filler.length, i % 97 == 0 ? 200000u : i % 300) << i;
    const std::vector<uint8_t> expected(filler.length, static_cast<uint8_t>(i));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), filler.data)) << i;
  }
}

void StopPeer(PeerProcess& peer) {
  ASSERT_TRUE(
      plat::PostThreadMessage(static_cast<plat::ThreadId>(peer.pid()), plat::kMsgQuit, 0, 0));
  const int status = peer.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The node's thread reads its connections only while it waits for messages; while it does
// anything else, the library reads for it, so a sender never waits on it. The burst is far
// larger than a socket's buffer: without a reader the sender would block on its writes.
TEST(BusLibrary, ABusyNodeThreadDoesNotHoldUpItsSenders) {
  LocalNode me("busy-sink");
  ASSERT_NE(me.id, 0u);
  constexpr uint32_t kCount = 400;
  PeerProcess peer({testing_support::TestProgram("bus_peer"), "burst", "eager-source", "busy-sink",
                    std::to_string(kCount)});
  // This thread does not look at its queue until the sender is done.
  EXPECT_EQ(peer.ReadLine(60000), "sent " + std::to_string(kCount));
  ASSERT_TRUE(PumpUntil([&] { return me.inbox.messages.size() == kCount; }, 60000))
      << me.inbox.messages.size() << " arrived";
  ExpectBurstInOrder(me.inbox, kCount);
  StopPeer(peer);
}

// A node thread that is now asleep on its connections and now busy in its callback has its
// stream read by both readers in turn; the messages still come whole and in order.
TEST(BusLibrary, OrderHoldsWhenTheNodeThreadAndTheLibraryTakeTurnsReading) {
  struct Slow {
    Inbox inbox;
    static int Receive(void* context, void* message, uint32_t param) {
      Slow* slow = static_cast<Slow*>(context);
      Inbox::Receive(&slow->inbox, message, param);
      // Now and then the callback works for a while without looking at the queue.
      if (slow->inbox.messages.size() % 40 == 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      return 0;
    }
  } slow;
  ASSERT_NE(CreateSvcNode("turns-sink", &slow, Slow::Receive), 0u);
  constexpr uint32_t kCount = 1500;
  PeerProcess peer({testing_support::TestProgram("bus_peer"), "burst", "turns-source", "turns-sink",
                    std::to_string(kCount)});
  const bool all = PumpUntil([&] { return slow.inbox.messages.size() == kCount; }, 120000);
  DeleteSvcNode("turns-sink");
  ASSERT_TRUE(all) << slow.inbox.messages.size() << " arrived";
  EXPECT_EQ(peer.ReadLine(), "sent " + std::to_string(kCount));
  ExpectBurstInOrder(slow.inbox, kCount);
  StopPeer(peer);
}

TEST(BusLibrary, DeliveriesAndTicksRunOnTheNodesCreatingThread) {
  std::atomic<uint32_t> workerThread{0};
  std::atomic<bool> created{false};
  Inbox inbox;
  std::thread worker([&] {
    workerThread = static_cast<uint32_t>(plat::CurrentThreadId());
    const uint32_t id = CreateSvcNode("worker", &inbox, Inbox::Receive);
    created = true;
    if (id) PumpUntil([&] { return inbox.messages.size() == 3 && !inbox.ticks.empty(); });
    DeleteSvcNode("worker");
  });
  while (!created) std::this_thread::yield();
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(EnqueueMessage(Request("main", "worker", i, "")));
  worker.join();
  ASSERT_EQ(inbox.messages.size(), 3u);
  ASSERT_FALSE(inbox.ticks.empty());
  EXPECT_NE(workerThread.load(), static_cast<uint32_t>(plat::CurrentThreadId()));
  for (uint32_t thread : inbox.threads) EXPECT_EQ(thread, workerThread.load());
}

TEST(BusLibrary, TicksCarryTheMillisecondsSinceTheNodesPreviousTick) {
  const uint32_t created = plat::TickCount();
  LocalNode me("ticking");
  ASSERT_TRUE(PumpUntil([&] { return me.inbox.ticks.size() >= 4; }));
  uint32_t previous = created;
  for (size_t i = 0; i < me.inbox.ticks.size(); ++i) {
    const uint32_t measured = me.inbox.tickTimes[i] - previous;
    // The library and this callback read the clock a moment apart.
    EXPECT_NEAR(static_cast<double>(me.inbox.ticks[i]), static_cast<double>(measured), 3.0) << i;
    EXPECT_GE(me.inbox.ticks[i] + 3, qoripc::kTickIntervalMs) << i;
    previous = me.inbox.tickTimes[i];
  }
}

// Runs bus_peer as another user against the node "guarded"; the node must get nothing.
void ExpectOtherUserKeptOut(const char* expectedPeerResult) {
  LocalNode guarded("guarded");
  ASSERT_NE(guarded.id, 0u);
  PeerProcess peer({testing_support::TestProgram("bus_peer"), "send-as", "65534", "guarded"});
  const std::string result = peer.ReadLine();
  if (expectedPeerResult) EXPECT_EQ(result, expectedPeerResult);
  EXPECT_NE(peer.Wait(), -1);
  // A message of our own, sent after the intruder finished, arrives; the intruder's never.
  ASSERT_TRUE(EnqueueMessage(Request("self", "guarded", 77, "")));
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& m : guarded.inbox.messages) {
      if (plat::LoadLe32(m.data() + msgfmt::kOffCode) == 77) return true;
    }
    return false;
  }));
  EXPECT_EQ(guarded.inbox.messages.size(), 1u) << "a message of another user was delivered";
}

TEST(BusLibrary, ProcessOfAnotherUserCannotReachANode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  ExpectOtherUserKeptOut("refused");
}

TEST(BusLibrary, NodeChecksThePeerUserEvenWhenTheFilesLetItIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  LocalNode guarded("guarded");
  ASSERT_NE(guarded.id, 0u);
  PeerProcess peer(
      {testing_support::TestProgram("bus_peer"), "send-as", "65534", "guarded", "open"});
  // The connection is made; whether the write still gets out before the node closes it
  // again (on accepting it, before reading a byte) is a race.
  const std::string result = peer.ReadLine();
  EXPECT_TRUE(result == "accepted" || result == "refused") << result;
  EXPECT_NE(peer.Wait(), -1);
  // Our own message comes on a connection accepted after the intruder's was refused.
  ASSERT_TRUE(EnqueueMessage(Request("self", "guarded", 77, "")));
  ASSERT_TRUE(PumpUntil([&] { return !guarded.inbox.messages.empty(); }));
  ASSERT_EQ(guarded.inbox.messages.size(), 1u) << "a message of another user was delivered";
  EXPECT_EQ(plat::LoadLe32(guarded.inbox.messages[0].data() + msgfmt::kOffCode), 77u);
  chmod(g_runtime.c_str(), 0700);
  chmod((g_runtime + "/bus").c_str(), 0700);
}

}  // namespace
