// The bus under hostile load, between real processes: a requester that never reads, a paused
// service, requesters that come and go by the thousand, a process out of descriptors and a
// flood of pipelined requests must neither stall, exhaust nor bloat the node they talk to.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/byte_order.h"
#include "qoripc/bus_limits.h"
#include "qoripc/message_header.h"
#include "qoripc/qoripc.h"
#include "tests/bus_peers.h"
#include "testsupport/bus_test_support.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

using testing_support::ConnectRaw;
using testing_support::CtlRun;
using testing_support::EchoPeer;
using testing_support::Harborctl;
using testing_support::LocalNode;
using testing_support::PeerProcess;
using testing_support::PumpUntil;
using testing_support::Request;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string& g_runtime = testing_support::FreshRuntimeDir();

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// demosvc with its standard error in the output that the test reads, so that the bus
// library's reports can be checked; extra environment as given.
struct ReportingEcho {
  ReportingEcho(const char* name, const std::vector<std::string>& env = {},
                const std::string& limits = "")
      : process({"/bin/sh", "-c", limits + "exec \"$0\" \"$1\" 2>&1",
                 testing_support::StagedProgram("demosvc"), name},
                env) {
    ready = process.ReadLine() == std::string("demosvc: node ") + name + " registered";
  }
  // Reads output lines until one holds `text`, for up to timeoutMs.
  bool Reports(const std::string& text, int timeoutMs) {
    const auto start = Clock::now();
    for (long left = timeoutMs; left > 0; left = timeoutMs - MillisecondsSince(start)) {
      const std::string line = process.ReadLine(static_cast<int>(left));
      if (line.find(text) != std::string::npos) return true;
      if (line.empty()) return false;
    }
    return false;
  }
  PeerProcess process;
  bool ready = false;
};

// Open descriptors of a process.
size_t DescriptorCount(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Resident memory of a process, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Processor time a process has used, in clock ticks (user + system).
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) system = std::stol(field);
  }
  return user + system;
}

char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One request of this code from `from` to `to`, answered before timeoutMs.
bool EchoedTo(LocalNode& from, const char* to, uint32_t code, int timeoutMs = 5000) {
  const size_t before = from.inbox.messages.size();
  uint8_t* request = Request(from.name.c_str(), to, code, "ping");
  if (!EnqueueMessage(request)) {
    FreeMessageBuffer(request);
    return false;
  }
  return PumpUntil([&] { return from.inbox.messages.size() > before; }, timeoutMs);
}

// The replies of a requester that stopped itself sit in the node's queue for it; everybody
// else is answered at once, and after the stall limit the node cuts the requester off and
// says why.
TEST(BusUnderLoad, ARequesterThatNeverReadsDelaysNobodyElse) {
  ReportingEcho demo("served", {"QOR_BUS_STALL_MS=2000"});
  ASSERT_TRUE(demo.ready);
  // Six, not four: the requester's own library may still read a few MiB of replies in the
  // moment between its last write and its stop, and the rest must be left waiting.
  PeerProcess stuck({testing_support::TestProgram("bus_peer"), "stall", "stuck", "served", "6",
                     std::to_string(1u << 20)});
  ASSERT_EQ(stuck.ReadLine(), "sent 6");
  ASSERT_TRUE(Eventually([&] { return ProcessState(stuck.pid()) == 'T'; }, 5000));

  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    CtlRun run =
        Harborctl({"send", "served", "1", "--u32", std::to_string(i), "--timeout", "3000"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_LT(MillisecondsSince(start), 1500) << "answered late";
  }
  EXPECT_TRUE(demo.Reports("connection to node stuck closed", 10000));
  stuck.Kill(SIGKILL);
}

// A node sending to a service that is paused (SIGSTOP) returns at once from every send; the
// queue for the paused service has a bound, past which sends are refused at once and the
// message stays the caller's; the node goes on with its own traffic meanwhile, and the
// paused service gets everything that was taken, in order, once it runs again.
TEST(BusUnderLoad, APausedServiceDoesNotStallANodeThatSendsToIt) {
  EchoPeer paused("paused");
  ASSERT_TRUE(paused.ready);
  EchoPeer lively("lively");
  ASSERT_TRUE(lively.ready);
  LocalNode me("sends-to-paused");
  ASSERT_NE(me.id, 0u);
  paused.process.Kill(SIGSTOP);
  ASSERT_TRUE(Eventually([&] { return ProcessState(paused.process.pid()) == 'T'; }, 5000));

  const std::string megabyte(1u << 20, 'm');
  uint32_t taken = 0;
  const auto start = Clock::now();
  for (;;) {
    uint8_t* request = Request("sends-to-paused", "paused", taken, megabyte);
    ASSERT_NE(request, nullptr);
    if (!EnqueueMessage(request)) {
      FreeMessageBuffer(request);  // refused: still ours
      break;
    }
    ++taken;
    ASSERT_LE(taken, qoripc::kMaxQueuedBytes / megabyte.size() + 8) << "the queue has no bound";
  }
  EXPECT_LT(MillisecondsSince(start), 2000) << "sends waited on the paused service";
  EXPECT_GE(taken, 4u);
  ASSERT_TRUE(EchoedTo(me, "lively", 5));

  paused.process.Kill(SIGCONT);
  ASSERT_TRUE(PumpUntil([&] { return me.inbox.messages.size() == 1 + taken; }, 60000))
      << me.inbox.messages.size() - 1 << " of " << taken << " answered";
  // Answered in the order sent: sequence numbers rise, every reply carries its megabyte.
  for (uint32_t i = 1; i < taken; ++i) {
    const std::vector<uint8_t>& previous = me.inbox.messages[i];
    const std::vector<uint8_t>& reply = me.inbox.messages[1 + i];
    EXPECT_GT(plat::LoadLe32(reply.data() + msgfmt::kOffSequence),
              plat::LoadLe32(previous.data() + msgfmt::kOffSequence))
        << i;
    EXPECT_GT(reply.size(), megabyte.size()) << i;
  }
}

// Every requester that comes and goes costs the node a connection back to it; those are
// closed as the requesters go, so the node's descriptors stay where they were.
TEST(BusUnderLoad, DescriptorsStayFlatHoweverManyRequestersComeAndGo) {
  EchoPeer demo("many");
  ASSERT_TRUE(demo.ready);
  {
    LocalNode first("first-asker");
    ASSERT_TRUE(EchoedTo(first, "many", 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t start = DescriptorCount(demo.process.pid());
  size_t peak = start;
  constexpr int kInProcess = 1000;
  for (int i = 0; i < kInProcess; ++i) {
    const std::string name = "asker-" + std::to_string(i);
    LocalNode asker(name.c_str());
    ASSERT_NE(asker.id, 0u);
    ASSERT_TRUE(EchoedTo(asker, "many", static_cast<uint32_t>(i))) << i;
    if (i % 50 == 0) peak = std::max(peak, DescriptorCount(demo.process.pid()));
  }
  // Clients of their own, each a process that ends after its reply.
  for (int i = 0; i < 100; ++i) {
    CtlRun run = Harborctl({"send", "many", "2", "--timeout", "5000"});
    ASSERT_EQ(run.exitCode, 0) << i << ": " << run.out;
  }
  EXPECT_LE(peak, start + qoripc::kMaxConnections);
  EXPECT_TRUE(Eventually([&] { return DescriptorCount(demo.process.pid()) <= start + 2; }, 5000))
      << DescriptorCount(demo.process.pid()) << " open, " << start << " at the start";
}

// With 100 connections held open and a limit of 64 descriptors, the node cannot accept them
// all; it rests instead of retrying at once, and serves again once they are closed.
TEST(BusUnderLoad, AtTheDescriptorLimitTheNodeRestsAndServesAgainOnceFreed) {
  ReportingEcho demo("limited", {}, "ulimit -n 64 && ");
  ASSERT_TRUE(demo.ready);
  // One round trip first, so that the node is serving before the limit is reached: the
  // sanitizers' first checks of a type open files of their own and, at the limit, would
  // report the node's own objects as invalid.
  ASSERT_EQ(Harborctl({"send", "limited", "1", "--timeout", "5000"}).exitCode, 0);
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) {
    const int fd = ConnectRaw("limited");
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  EXPECT_TRUE(demo.Reports("cannot accept connections", 5000));
  const long before = CpuTicks(demo.process.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LE(CpuTicks(demo.process.pid()) - before, 3) << "the node spins";
  for (int fd : held) close(fd);
  // The closed connections keep their backlog places until the node, resting for up to a
  // second between tries, accepts and drops them: until then a new requester is turned away.
  CtlRun run;
  EXPECT_TRUE(Eventually(
      [&] {
        run = Harborctl({"send", "limited", "1", "--timeout", "5000"});
        return run.exitCode == 0;
      },
      5000))
      << run.out;
}

// The sanitizers' allocators hold freed memory in quarantine and add shadow memory of their
// own: under them a process's resident size measures the sanitizer, not the bus.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentSizeIsOurs = false;
#else
constexpr bool kResidentSizeIsOurs = true;
#endif
#else
constexpr bool kResidentSizeIsOurs = true;
#endif

// 200,000 pipelined requests of 1 KiB, written as fast as the node lets them in, from a
// requester that reads its replies with pauses: the node reads no faster than it answers and
// its replies are taken, so it grows by a bounded amount and gives it back; every request is
// answered.
TEST(BusUnderLoad, AFloodOfPipelinedRequestsGrowsTheNodeByABoundedAmount) {
  EchoPeer demo("flooded");
  ASSERT_TRUE(demo.ready);
  struct Counter {
    std::atomic<uint32_t> replies{0};
    static int Receive(void* context, void* message, uint32_t) {
      if (message) {
        // Now and then the requester looks away for a while, so that the node's replies to
        // it pile up: the node must then stop reading its requests, not drop replies.
        if (static_cast<Counter*>(context)->replies.fetch_add(1) % 20000 == 19999) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        FreeMessageBuffer(message);
      }
      return 0;
    }
  } counter;
  ASSERT_NE(CreateSvcNode("flood-sink", &counter, Counter::Receive), 0u);
  {
    LocalNode warm("warm-up");
    ASSERT_TRUE(EchoedTo(warm, "flooded", 1));
  }
  const pid_t pid = demo.process.pid();
  const long start = ResidentKiB(pid);
  ASSERT_GT(start, 0);

  constexpr uint32_t kRequests = 200000;
  constexpr uint32_t kPerWrite = 64;
  uint8_t* one = Request("flood-sink", "flooded", 7, std::string(1024, 'f'));
  const uint32_t size = plat::LoadLe32(one);
  std::vector<uint8_t> batch;
  for (uint32_t i = 0; i < kPerWrite; ++i) batch.insert(batch.end(), one, one + size);
  FreeMessageBuffer(one);
  const int fd = ConnectRaw("flooded");
  ASSERT_GE(fd, 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (uint32_t sent = 0; sent < kRequests; sent += kPerWrite) {
      for (size_t done = 0; done < batch.size();) {
        const ssize_t n = write(fd, batch.data() + done, batch.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
    written = true;
  });
  long peak = start;
  auto lastSample = Clock::now() - std::chrono::seconds(1);
  const bool all = PumpUntil(
      [&] {
        if (MillisecondsSince(lastSample) >= 20) {
          peak = std::max(peak, ResidentKiB(pid));
          lastSample = Clock::now();
        }
        return counter.replies.load() >= kRequests;
      },
      120000);
  writer.join();
  close(fd);
  EXPECT_TRUE(written.load());
  EXPECT_TRUE(all) << counter.replies.load() << " of " << kRequests << " answered";
  if (kResidentSizeIsOurs) {
    EXPECT_LT(peak - start, 64 * 1024) << "grew from " << start << " KiB to " << peak << " KiB";
    EXPECT_TRUE(Eventually([&] { return ResidentKiB(pid) - start < 6 * 1024; }, 3000))
        << "still " << ResidentKiB(pid) << " KiB after the flood, " << start << " KiB before";
  }
  DeleteSvcNode("flood-sink");
}

// 100 clients, each a node on a thread of its own, send 1000 commands each, one after the
// other: every one is answered, with its own parameter, whatever the others do meanwhile.
TEST(BusUnderLoad, AHundredClientsOfAThousandCommandsLoseNothing) {
  EchoPeer demo("loaded");
  ASSERT_TRUE(demo.ready);
  constexpr int kClients = 100;
  constexpr uint32_t kCommands = 1000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &wrong] {
      const std::string name = "client-" + std::to_string(c);
      LocalNode me(name.c_str());
      if (!me.id) {
        wrong += 1;
        return;
      }
      for (uint32_t i = 0; i < kCommands; ++i) {
        const std::string parm(reinterpret_cast<const char*>(&i), sizeof i);
        uint8_t* request = Request(name.c_str(), "loaded", 300, parm);
        if (!EnqueueMessage(request)) {
          FreeMessageBuffer(request);
          wrong += 1;
          return;
        }
        if (!PumpUntil([&] { return me.inbox.messages.size() == i + 1; }, 20000)) {
          wrong += 1;
          return;
        }
        const std::vector<uint8_t>& reply = me.inbox.messages[i];
        const uint32_t parmData = plat::LoadLe16(reply.data() + msgfmt::kOffParmDataOffset);
        if (plat::LoadLe32(reply.data() + msgfmt::kOffCode) != 0 ||
            plat::LoadLe16(reply.data() + msgfmt::kOffParmCount) != 1 ||
            reply.size() != parmData + 4 || plat::LoadLe32(reply.data() + parmData) != i) {
          wrong += 1;
          return;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0) << "clients with a lost or wrong reply";
}

// A runtime directory too long for a socket address is named, with the excess, instead of
// failing every node without a word.
TEST(BusUnderLoad, ARuntimeDirectoryTooLongForSocketsIsNamed) {
  const std::string longDir = g_runtime + "/" + std::string(100, 'd');
  ASSERT_TRUE(fs::create_directories(longDir));
  PeerProcess demo({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>&1",
                    testing_support::StagedProgram("demosvc"), "nowhere"},
                   {"QOR_RUNTIME_DIR=" + longDir});
  std::string out;
  for (std::string line = demo.ReadLine(); !line.empty(); line = demo.ReadLine()) out += line;
  EXPECT_NE(out.find("runtime directory " + longDir + " is too long"), std::string::npos) << out;
  EXPECT_NE(out.find("too many"), std::string::npos) << out;
  const int status = demo.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  fs::remove_all(longDir);
}

// A node killed before it could give its name back leaves its two files and its process
// endpoint; the next process that takes a name of its own removes them, so they do not pile up.
TEST(BusUnderLoad, FilesOfKilledNodesAreRemovedByTheNextTaker) {
  std::vector<std::string> names = {"killed-1", "killed-2"};
  std::vector<std::string> endpoints;
  for (const std::string& name : names) {
    EchoPeer doomed(name.c_str());
    ASSERT_TRUE(doomed.ready);
    endpoints.push_back(g_runtime + "/proc/" + std::to_string(doomed.process.pid()));
    ASSERT_TRUE(fs::exists(endpoints.back()));
    doomed.process.Kill(SIGKILL);
    EXPECT_NE(doomed.process.Wait(), -1);
    ASSERT_TRUE(fs::exists(g_runtime + "/bus/" + name + ".lock"));
  }
  EchoPeer alive("alive");
  ASSERT_TRUE(alive.ready);
  // Files this young may belong to an owner that is about to lock them: they are let be.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  CtlRun run = Harborctl({"send", "alive", "1"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  for (const std::string& name : names) {
    EXPECT_FALSE(fs::exists(g_runtime + "/bus/" + name + ".lock")) << name;
    EXPECT_FALSE(fs::exists(g_runtime + "/bus/" + name + ".sock")) << name;
  }
  // So do the process endpoints of the killed processes.
  for (const std::string& endpoint : endpoints) EXPECT_FALSE(fs::exists(endpoint)) << endpoint;
  EXPECT_TRUE(fs::exists(g_runtime + "/bus/alive.lock"));
  EXPECT_EQ(Harborctl({"exists", "alive"}).exitCode, 0);
}

}  // namespace
