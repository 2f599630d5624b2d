// Bag file speed, each figure beside its baseline in the same run: a record write with its
// flush against a raw pwrite + fsync of the same size; a verified 1 KiB read against a raw
// pread; a lookup in a store of 10 000 records.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "stores/bag_file.h"
#include "stores/bag_format.h"

namespace {

// Benchmarks run in a scratch folder of their own (without a "../data/QORServer.prop", so
// without mirroring) beside the build.
struct Scratch {
  Scratch() {
    char tmpl[] = "./bagbench.XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return dir + "/" + name; }
  std::string dir;
};

std::unique_ptr<BagFile> OpenStore(const std::string& path) {
  return std::make_unique<BagFile>(path.c_str(), 0, bag::kNetdrvrStore.magic, 20, bag::kUnlimited,
                                   false, true);
}

// The disk's flush time swings widely from one moment to the next, so the record write and
// its raw baseline alternate within one loop and each is timed on its own; the ratio of the
// totals is the figure to watch (the record write's target is within 1.3x).
void BM_BagWriteVsRawFsync(benchmark::State& state) {
  Scratch scratch;
  const std::vector<char> data(static_cast<size_t>(state.range(0)), 'b');
  auto store = OpenStore(scratch.Path("store"));
  const int fd = open(scratch.Path("raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  using Clock = std::chrono::steady_clock;
  Clock::duration bagTime{}, rawTime{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!store->Write(42, data.data(), static_cast<uint32_t>(data.size()))) {
      state.SkipWithError("write failed");
    }
    const auto t1 = Clock::now();
    if (pwrite(fd, data.data(), data.size(), 504) != static_cast<ssize_t>(data.size()) ||
        fsync(fd) != 0) {
      state.SkipWithError("raw write failed");
    }
    const auto t2 = Clock::now();
    bagTime += t1 - t0;
    rawTime += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  close(fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["bag_us"] = std::chrono::duration<double, std::micro>(bagTime).count() / n;
  state.counters["raw_us"] = std::chrono::duration<double, std::micro>(rawTime).count() / n;
  state.counters["ratio"] =
      static_cast<double>(bagTime.count()) / static_cast<double>(rawTime.count());
}

void BM_RawPread1K(benchmark::State& state) {
  Scratch scratch;
  const std::vector<char> data(1024, 'p');
  std::vector<char> buffer(1024);
  const int fd = open(scratch.Path("raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (pwrite(fd, data.data(), data.size(), 504) != 1024) state.SkipWithError("setup");
  for (auto _ : state) {
    benchmark::DoNotOptimize(pread(fd, buffer.data(), buffer.size(), 504));
  }
  close(fd);
}

void BM_BagVerifiedRead1K(benchmark::State& state) {
  Scratch scratch;
  const std::vector<char> data(1024, 'v');
  std::vector<char> buffer(1024);
  auto store = OpenStore(scratch.Path("store"));
  store->Write(7, data.data(), 1024);
  for (auto _ : state) {
    uint32_t length = 1024;
    if (!store->Read(7, buffer.data(), &length)) state.SkipWithError("read failed");
  }
}

void BM_BagLookupIn10000(benchmark::State& state) {
  Scratch scratch;
  auto store = OpenStore(scratch.Path("store"));
  store->SetFlushMode(false);  // filling the store is not what is measured
  for (uint32_t k = 0; k < 10000; ++k) store->Write(k * 3, "x", 1);
  store->SetFlushMode(true);
  uint32_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->GetLength(key));
    key = (key + 7919 * 3) % 30000;
  }
}

}  // namespace

BENCHMARK(BM_BagWriteVsRawFsync)->Arg(64)->Arg(1024)->Arg(16384)->UseManualTime();
BENCHMARK(BM_RawPread1K);
BENCHMARK(BM_BagVerifiedRead1K);
BENCHMARK(BM_BagLookupIn10000);
BENCHMARK_MAIN();
