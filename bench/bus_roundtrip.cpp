// Request/reply round trips between two processes through the whole stack (Command,
// BuildRequest, the bus, delivery on the node's thread, CommandReceived, the reply, the
// waiting Send completing), beside a raw Unix-socket ping-pong of the same message sizes.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "noderuntime/service_node.h"
#include "qoripc/qoripc.h"

extern char** environ;

namespace {

constexpr char kServer[] = "bench-echo";
constexpr char kClient[] = "bench-client";

// The size of the bus message that carries one parameter of `parm` bytes between the two
// nodes, so that the raw ping-pong moves as many bytes.
size_t BusMessageBytes(size_t parm) {
  return 32 + sizeof kClient + sizeof kServer + 4 + parm;
}

pid_t g_server = 0;
ServiceNode* g_client = nullptr;

bool StartServer() {
  const std::string program = std::string(QOR_STAGE_DIR) + "/bin/demosvc";
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kServer), nullptr};
  if (posix_spawn(&g_server, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  for (int i = 0; i < 5000 && !SvcNodeExists(kServer); ++i) usleep(1000);
  return SvcNodeExists(kServer) != 0;
}

void WholeStack(benchmark::State& state) {
  const std::string parm(static_cast<size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    Command command(300);
    command.SetDestinationAddress(kServer);
    command.AddInputParm(parm.data(), static_cast<uint32_t>(parm.size()));
    g_client->Send(&command);
    if (command.ReturnCode() != 0 || command.OutputParmLength(0) != parm.size()) {
      state.SkipWithError("no proper reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t got = read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    const ssize_t put = write(fd, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The baseline: one process writes a message of the same size over a Unix stream socket,
// another reads it whole and writes it back.
void RawSocket(benchmark::State& state) {
  const size_t size = BusMessageBytes(static_cast<size_t>(state.range(0)));
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::vector<char> buffer(size, 'r');
  const pid_t echo = fork();
  if (echo == 0) {
    // Only reads and writes here: safe in the child of a process with threads.
    close(fds[0]);
    while (ReadAll(fds[1], buffer.data(), size) && WriteAll(fds[1], buffer.data(), size)) {
    }
    _exit(0);
  }
  close(fds[1]);
  for (auto _ : state) {
    if (!WriteAll(fds[0], buffer.data(), size) || !ReadAll(fds[0], buffer.data(), size)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  close(fds[0]);
  waitpid(echo, nullptr, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Repetitions alternate between the two programs' runs less than one would like, so the
// ratio is taken between medians, which a burst of load on the machine moves least.
BENCHMARK(RawSocket)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);
BENCHMARK(WholeStack)->Arg(64)->Arg(4096)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  char runtime[] = "/tmp/qor-bench-XXXXXX";
  if (!mkdtemp(runtime)) return 1;
  setenv("QOR_RUNTIME_DIR", runtime, 1);
  benchmark::Initialize(&argc, argv);
  if (!StartServer()) {
    std::fprintf(stderr, "bus_roundtrip: demosvc did not come up\n");
    return 1;
  }
  g_client = new ServiceNode(kClient, 1, 0, 0, 1);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"64", "4096"}) {
    const std::string suffix = std::string("/") + size + "/repeats:5/real_time";
    const auto raw = reporter.medians.find("RawSocket" + suffix);
    const auto stack = reporter.medians.find("WholeStack" + suffix);
    if (raw == reporter.medians.end() || stack == reporter.medians.end()) continue;
    std::printf("%5s B parameter: whole stack %.1f us, raw socket %.1f us, ratio %.2f\n", size,
                stack->second / 1000, raw->second / 1000, stack->second / raw->second);
  }
  delete g_client;
  kill(g_server, SIGTERM);
  waitpid(g_server, nullptr, 0);
  std::string cleanup = std::string("rm -rf ") + runtime;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
