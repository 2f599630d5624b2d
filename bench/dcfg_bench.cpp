// Configuration-record puts through the bus: a 769 request with one 1 KiB record, sent to a
// real harbord (a scratch copy of the staged tree) and answered after the record and the
// index are on disk, beside the bag file's own 1 KiB write with its flush on the same disk.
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
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/dist_config.h"
#include "stores/dist_config_format.h"

extern char** environ;

namespace {

std::string g_scratch;
pid_t g_harbord = 0;
ServiceNode* g_client = nullptr;

bool StartHarbord() {
  char tmpl[] = "./dcfgbench.XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  g_scratch = std::filesystem::absolute(tmpl).string();
  std::error_code error;
  std::filesystem::copy(QOR_STAGE_DIR, g_scratch, std::filesystem::copy_options::recursive, error);
  if (error) return false;
  const std::string program = g_scratch + "/bin/harbord";
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&g_harbord, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  for (int i = 0; i < 10000 && !NodeExists(DistConfigMgr::kManagerNode); ++i) usleep(1000);
  return NodeExists(DistConfigMgr::kManagerNode) != 0;
}

// The record puts and the baseline alternate within one loop, each timed on its own, since
// the disk's flush time swings from one moment to the next; the ratio of the totals is the
// figure to watch. The puts cycle over 64 names, so after the first round each updates a
// record in place, the store's steady state.
void BM_DcfgPut1KVsBagWrite(benchmark::State& state) {
  const std::vector<uint8_t> data(1024, 'd');
  BagFile baseline((g_scratch + "/data/baseline.dat").c_str(), 0, bag::kDcfgmgrStore.magic, 20,
                   bag::kUnlimited, false, true);
  using Clock = std::chrono::steady_clock;
  Clock::duration putTime{}, bagTime{};
  uint32_t round = 0;
  for (auto _ : state) {
    dcfg::Operation op;
    op.flags = dcfg::kFlagStoreHash;
    op.scope.fill(1);
    op.name = "bench.record." + std::to_string(round++ % 64);
    op.data = data.data();
    op.dataLength = static_cast<uint32_t>(data.size());
    const std::vector<uint8_t> parm = dcfg::BuildOperation(op);
    Command command(DistConfigMgr::kAddUpdateDeleteCode);
    command.SetDestinationAddress(DistConfigMgr::kManagerNode);
    command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
    const auto t0 = Clock::now();
    g_client->Send(&command);
    const auto t1 = Clock::now();
    if (command.ReturnCode() != 0 || command.OutputParmLength(0) != 1 ||
        *static_cast<const uint8_t*>(command.OutputParm(0)) != 1) {
      state.SkipWithError("the put failed");
      break;
    }
    if (!baseline.Write(42, data.data(), static_cast<uint32_t>(data.size()))) {
      state.SkipWithError("the baseline write failed");
      break;
    }
    const auto t2 = Clock::now();
    putTime += t1 - t0;
    bagTime += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double n = static_cast<double>(state.iterations());
  if (n == 0) return;
  state.counters["put_us"] = std::chrono::duration<double, std::micro>(putTime).count() / n;
  state.counters["bag_us"] = std::chrono::duration<double, std::micro>(bagTime).count() / n;
  state.counters["puts_per_s"] = n / std::chrono::duration<double>(putTime).count();
  state.counters["ratio"] =
      static_cast<double>(putTime.count()) / static_cast<double>(bagTime.count());
}

BENCHMARK(BM_DcfgPut1KVsBagWrite)->UseManualTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  char runtime[] = "/tmp/qor-bench-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  setenv("QOR_RUNTIME_DIR", runtime, 1);
  benchmark::Initialize(&argc, argv);
  int rc = 1;
  if (StartHarbord()) {
    g_client = new ServiceNode("dcfg-bench", 1, 0, 0, 1);
    benchmark::RunSpecifiedBenchmarks();
    delete g_client;
    rc = 0;
  } else {
    std::fprintf(stderr, "dcfg: harbord did not come up\n");
  }
  if (g_harbord > 0) {
    kill(g_harbord, SIGTERM);
    waitpid(g_harbord, nullptr, 0);
  }
  std::error_code ignored;
  if (!g_scratch.empty()) std::filesystem::remove_all(g_scratch, ignored);
  std::filesystem::remove_all(runtime, ignored);
  return rc;
}
