// Crash safety with real processes: a child writes records and acknowledges each write on a
// pipe; the parent kills it with SIGKILL at a random moment and checks what survived. With
// mirroring the parent also damages a random byte of one copy in some rounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>

#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"

namespace {

constexpr uint32_t kKeys = 37;
constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;
constexpr int kMinRounds = 15;

// A few seconds in the suite; QOR_TORTURE_SECONDS makes a longer soak.
std::chrono::milliseconds TimeBudget() {
  const char* soak = std::getenv("QOR_TORTURE_SECONDS");
  return std::chrono::milliseconds(soak ? std::atoi(soak) * 1000 : 2500);
}

uint32_t KeyOf(uint64_t write) {
  return static_cast<uint32_t>(write % kKeys) * 1000 + 7;
}

// The value of the n-th write: names its write so that a stale or foreign value is told apart.
std::string ValueOf(uint64_t write) {
  return "w" + std::to_string(write) + "/" +
         std::string((write * 131) % 700, char('a' + write % 26));
}

[[noreturn]] void RunWriter(const std::string& path, uint64_t first, int ackFd) {
  BagFile store(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
  if (!store.IsOpen()) _exit(3);
  for (uint64_t w = first;; ++w) {
    const std::string value = ValueOf(w);
    if (!store.Write(KeyOf(w), value.data(), static_cast<uint32_t>(value.size()))) _exit(4);
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(w));
    if (write(ackFd, line, n) != n) _exit(5);
  }
}

// Runs one writer from `first`, kills it after `acks` acknowledgements (and whatever it
// managed to add before the signal landed); returns the last acknowledged write, or -1.
int64_t RunAndKill(const std::string& path, uint64_t first, int acks) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    RunWriter(path, first, fds[1]);
  }
  close(fds[1]);
  std::string received;
  int lines = 0;
  char buffer[4096];
  bool killed = false;
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    if (!killed && lines >= acks) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!killed || !WIFSIGNALED(status)) {
    ADD_FAILURE() << "writer ended on its own, status " << status;
    return -2;
  }
  int64_t last = -1;
  size_t start = 0;
  for (size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    last = std::stoll(received.substr(start, end - start));
  }
  return last;
}

class BagCrashTest : public bagtest::ScratchDir {
 protected:
  // Runs rounds until the time budget is spent; returns the number of rounds.
  int Torture(bool mirrored, bool damage) {
    SetMirroring(mirrored);
    const std::string path = Path("crash.bag");
    std::mt19937 rng(12345);
    int64_t lastAck = -1;
    int rounds = 0, damaged = 0;
    const auto budget = TimeBudget();
    const int maxRounds = budget.count() > 2500 ? 1 << 30 : 400;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (rounds < maxRounds &&
           (rounds < kMinRounds || std::chrono::steady_clock::now() < deadline)) {
      ++rounds;
      const int64_t acked = RunAndKill(path, static_cast<uint64_t>(lastAck + 1), 1 + rng() % 40);
      if (acked < -1) return rounds;
      const int64_t previousAck = lastAck;
      if (acked >= 0) lastAck = acked;
      const uint32_t inFlight = KeyOf(static_cast<uint64_t>(lastAck + 1));
      if (damage && rng() % 2 == 0) damaged += DamageOneByte(path, inFlight, rng);
      if (!CheckStore(path, previousAck, lastAck, mirrored)) {
        ADD_FAILURE() << "round " << rounds << " after write " << lastAck;
        return rounds;
      }
    }
    std::printf("%d rounds, %d with a damaged byte, %lld writes acknowledged\n", rounds, damaged,
                static_cast<long long>(lastAck + 1));
    RecordProperty("rounds", rounds);
    return rounds;
  }

  // Flips one byte of one copy, anywhere except in the entries and data of the record that
  // was in flight: its newer copy was torn by the kill already, and one copy of every record
  // must stay whole for mirroring to promise anything.
  int DamageOneByte(const std::string& path, uint32_t inFlight, std::mt19937& rng) {
    const std::string copy = rng() % 2 ? path : path + ".ha";
    const auto bytes = bagtest::ReadFileBytes(copy);
    if (bytes.empty()) return 0;
    std::vector<std::pair<uint64_t, uint64_t>> spared;
    for (const std::string& p : {path, path + ".ha"}) {
      for (const auto& slot : bagtest::ParseBag(p).slots) {
        if (slot.key != inFlight) continue;
        spared.emplace_back(slot.fileOffset, slot.fileOffset + 24);
        spared.emplace_back(slot.offset, uint64_t{slot.offset} + slot.length);
      }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
      const uint64_t at = rng() % bytes.size();
      bool hit = false;
      for (const auto& [from, to] : spared) hit = hit || (at >= from && at < to);
      if (hit) continue;
      bagtest::FlipByte(copy, at, static_cast<uint8_t>(1 + rng() % 255));
      return 1;
    }
    return 0;
  }

  // Reads every key back and compares it with the values the store may hold: the latest one
  // it was told to keep, and with mirroring also the one before it, since the copy that kept
  // the latest may have been damaged. What was read becomes the store's history from then on.
  bool CheckStore(const std::string& path, int64_t previousAck, int64_t lastAck, bool mirrored) {
    BagFile store(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
    EXPECT_TRUE(store.IsOpen());
    for (int64_t w = previousAck + 1; w <= lastAck; ++w) {
      history_[KeyOf(static_cast<uint64_t>(w))].push_back(ValueOf(static_cast<uint64_t>(w)));
    }
    const uint32_t inFlight = KeyOf(static_cast<uint64_t>(lastAck + 1));
    bool ok = true;
    for (uint32_t k = 0; k < kKeys; ++k) {
      const uint32_t key = KeyOf(k);
      std::vector<std::string>& history = history_[key];
      if (history.empty()) history.push_back("<absent>");
      const std::string got = bagtest::Get(store, key);
      std::set<std::string> allowed = {history.back()};
      if (mirrored && history.size() >= 2) allowed.insert(history[history.size() - 2]);
      if (key == inFlight) {
        allowed.insert(ValueOf(static_cast<uint64_t>(lastAck + 1)));
        // Without a second copy the write in flight may have freed or torn the only one.
        if (!mirrored) allowed.insert({"<absent>", "<failed>"});
      }
      if (!allowed.count(got)) {
        ADD_FAILURE() << "key " << key << " read '" << got.substr(0, 40) << "', expected '"
                      << history.back().substr(0, 40) << "'";
        ok = false;
      }
      if (got != history.back()) history = {got};
      if (history.size() > 2) history.erase(history.begin(), history.end() - 2);
    }
    return ok;
  }

  std::map<uint32_t, std::vector<std::string>> history_;
};

TEST_F(BagCrashTest, KilledWriterNeverLeavesWrongData) {
  EXPECT_GE(Torture(/*mirrored=*/false, /*damage=*/false), kMinRounds);
}

TEST_F(BagCrashTest, MirroredStoreSurvivesKillsAndDamage) {
  EXPECT_GE(Torture(/*mirrored=*/true, /*damage=*/true), kMinRounds);
  // Whatever was repaired or rebuilt, no rebuild files are left behind.
  EXPECT_FALSE(Exists("crash.bag.rebuild"));
  EXPECT_FALSE(Exists("crash.bag.backup"));
}

}  // namespace
