// The manager's service lifecycle against raw figures measured in the same run: a start
// through "SvcMgr" (257 to its reply) beside a raw posix_spawn of the same program until its
// node is on the bus, and the stop of harbord with ten running services beside the raw stop
// of ten such programs. Also counts how often an idle harbord wakes up.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_reporter.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/service_record.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kStopServices = 10;
std::string g_root;
ServiceNode* g_client = nullptr;

pid_t Spawn(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

// Waits, briefly sleeping, until the node is there (or not) or a few seconds passed.
bool AwaitNode(const char* name, bool present) {
  for (int i = 0; i < 50000; ++i) {
    if ((NodeExists(name) != 0) == present) return true;
    usleep(100);
  }
  return false;
}

void Configure(const std::vector<std::pair<std::string, uint32_t>>& services) {
  const std::string path = g_root + "/bin/svcmgr.ini";
  fs::remove(path);
  BagFile store(path.c_str(), 0, bag::kSvcmgrStore.magic, bag::kSvcmgrStore.entriesPerBlock,
                bag::kUnlimited, false, true);
  uint32_t key = 1;
  for (const auto& [name, flags] : services) {
    ServiceRecord record;
    record.setName(name);
    record.setGathererName("demosvc");
    record.setArguments(name);
    record.setFlags(flags);
    store.Write(key++, record.bytes(), ServiceRecord::kSize);
  }
  store.Close();
}

pid_t StartHarbord() {
  const pid_t pid = Spawn({g_root + "/bin/harbord"});
  if (!pid || !AwaitNode("SvcMgr", true)) return 0;
  return pid;
}

bool StopHarbord(pid_t pid) {
  if (pid <= 0) return false;  // never a signal to a whole process group
  kill(pid, SIGTERM);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

uint32_t Request(uint32_t code, const char* name) {
  Command command(code);
  command.SetDestinationAddress("SvcMgr");
  command.SetTimeout(60000);
  command.AddInputParm(name, static_cast<uint32_t>(std::strlen(name) + 1));
  g_client->Send(&command);
  return command.ReturnCode();
}

// Baseline of the start: spawn the program and wait for its node.
void RawSpawnAndRegister(benchmark::State& state) {
  const std::string program = g_root + "/bin/demosvc";
  for (auto _ : state) {
    const pid_t pid = Spawn({program, "RawBench"});
    if (!pid || !AwaitNode("RawBench", true)) {
      state.SkipWithError("demosvc did not register");
      break;
    }
    state.PauseTiming();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    AwaitNode("RawBench", false);
    state.ResumeTiming();
  }
}

// 257 to the manager until its reply, for a service that registers at once.
// One harbord serves every repetition.
pid_t g_startHarbord = 0;

void StartThroughManager(benchmark::State& state) {
  if (!g_startHarbord) {
    Configure({{"Bench", 0}});
    g_startHarbord = StartHarbord();
    // Untimed warm-up: the first request after an earlier harbord went away can be refused by
    // the bus (its connection to the old "SvcMgr"), which is not what is measured here.
    for (int i = 0; i < 2; ++i) Request(258, "Bench");
  }
  if (!g_startHarbord) {
    state.SkipWithError("harbord did not come up");
    return;
  }
  for (auto _ : state) {
    const uint32_t rc = Request(257, "Bench");
    if (rc != 0) {
      state.SkipWithError(("the start failed with " + std::to_string(rc)).c_str());
      break;
    }
    state.PauseTiming();
    Request(258, "Bench");
    AwaitNode("Bench", false);
    state.ResumeTiming();
  }
}

std::vector<std::pair<std::string, uint32_t>> TenServices() {
  std::vector<std::pair<std::string, uint32_t>> services;
  for (int i = 0; i < kStopServices; ++i) {
    services.push_back({"Stop" + std::to_string(i), SVC_AUTOSTART});
  }
  return services;
}

// Baseline of the stop: ten programs asked to end at once, until all have ended.
void RawStopOfTen(benchmark::State& state) {
  const std::string program = g_root + "/bin/demosvc";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<pid_t> pids;
    for (const auto& service : TenServices()) pids.push_back(Spawn({program, service.first}));
    for (const auto& service : TenServices()) AwaitNode(service.first.c_str(), true);
    state.ResumeTiming();
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
}

// harbord with ten running services, from SIGTERM to its exit.
void HarbordStopOfTen(benchmark::State& state) {
  Configure(TenServices());
  for (auto _ : state) {
    state.PauseTiming();
    const pid_t harbord = StartHarbord();
    for (const auto& service : TenServices()) AwaitNode(service.first.c_str(), true);
    state.ResumeTiming();
    if (!StopHarbord(harbord)) {
      state.SkipWithError("harbord did not stop cleanly");
      break;
    }
  }
}

// The stops first: the start's harbord stays up across its repetitions, and a second harbord
// would find the first one's single-instance lock.
BENCHMARK(RawStopOfTen)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3);
BENCHMARK(HarbordStopOfTen)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(3);
BENCHMARK(RawSpawnAndRegister)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(StartThroughManager)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(3);

// Voluntary context switches of every thread of a process: how often it slept and woke.
long long ContextSwitches(pid_t pid) {
  long long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  return total;
}

void MeasureIdleWakeups() {
  Configure({{"Idle", SVC_AUTOSTART}});
  const pid_t harbord = StartHarbord();
  if (!harbord || !AwaitNode("Idle", true)) {
    std::printf("idle: harbord did not come up\n");
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
  const int seconds = 10;
  const long long before = ContextSwitches(harbord);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long long after = ContextSwitches(harbord);
  std::printf("idle harbord: %lld wake-ups in %d s (%.2f per second)\n", after - before, seconds,
              static_cast<double>(after - before) / seconds);
  StopHarbord(harbord);
}

}  // namespace

int main(int argc, char** argv) {
  char runtime[] = "/tmp/qor-bench-XXXXXX";
  char root[] = "/tmp/qor-bench-tree-XXXXXX";
  if (!mkdtemp(runtime) || !mkdtemp(root)) return 1;
  setenv("QOR_RUNTIME_DIR", runtime, 1);
  g_root = root;
  fs::copy(QOR_STAGE_DIR, g_root,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  benchmark::Initialize(&argc, argv);
  g_client = new ServiceNode("bench-client", 1, 0, 0, 1);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto figure = [&](const char* name) {
    for (const auto& [run, median] : reporter.medians) {
      if (run.rfind(std::string(name) + "/", 0) == 0) return median;
    }
    return -1.0;
  };
  const double raw = figure("RawSpawnAndRegister"), start = figure("StartThroughManager");
  const double rawStop = figure("RawStopOfTen"), stop = figure("HarbordStopOfTen");
  if (raw > 0 && start > 0) {
    std::printf(
        "start: through the manager %.2f ms, raw spawn and register %.2f ms, ratio %.2f "
        "(target at most 2)\n",
        start, raw, start / raw);
  }
  if (rawStop > 0 && stop > 0) {
    std::printf(
        "stop of %d: harbord %.2f ms, the services' own exit %.2f ms, overhead %.2f ms "
        "(target at most 50), ratio %.2f\n",
        kStopServices, stop, rawStop, stop - rawStop, stop / rawStop);
  }
  if (g_startHarbord) StopHarbord(g_startHarbord);
  g_startHarbord = 0;
  MeasureIdleWakeups();
  delete g_client;
  fs::remove_all(g_root);
  fs::remove_all(runtime);
  return 0;
}
