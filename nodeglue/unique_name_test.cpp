// Invented node names: the format, and a counter that never outgrows the name buffer.
#include "nodeglue/unique_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using nodeglue::FormatUniqueName;
using nodeglue::kMaxUniqueNameCounter;
using nodeglue::kUniqueNameSize;
using nodeglue::NextUniqueNameCounter;

TEST(UniqueName, ProcessIdAndCounterInUpperCaseHex) {
  struct Case {
    uint32_t pid, counter;
    const char* name;
  };
  const Case cases[] = {
      {0x1A2B, 1, "00001A2B.001"},
      {0x1A2B, 2, "00001A2B.002"},
      {0x3FFFFF, 0xABC, "003FFFFF.ABC"},
      {0xFFFFFFFF, kMaxUniqueNameCounter, "FFFFFFFF.FFFFFF"},
  };
  for (const Case& c : cases) {
    char name[kUniqueNameSize];
    FormatUniqueName(c.pid, c.counter, name);
    EXPECT_STREQ(c.name, name);
  }
}

TEST(UniqueName, CounterStartsAtOneAndWrapsBeforeOutgrowingTheBuffer) {
  std::atomic<uint32_t> counter{0};
  EXPECT_EQ(1u, NextUniqueNameCounter(counter));
  EXPECT_EQ(2u, NextUniqueNameCounter(counter));
  // Starting near the end checks that the maximum is handed out once, and then 1 follows, never 0.
  counter = kMaxUniqueNameCounter - 1;
  EXPECT_EQ(kMaxUniqueNameCounter, NextUniqueNameCounter(counter));
  EXPECT_EQ(1u, NextUniqueNameCounter(counter));
}

TEST(UniqueName, ThreadsNeverGetTheSameValue) {
  std::atomic<uint32_t> counter{0};
  // 20000 values in all, far below one round of 0xFFFFFF, so any duplicate would mean two threads
  // got the same value.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(NextUniqueNameCounter(counter));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint32_t> all;
  for (const auto& values : got) all.insert(values.begin(), values.end());
  // The set drops duplicates, so its size equals the number of calls only when all values differ.
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), all.size());
}

}  // namespace
