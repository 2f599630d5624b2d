// Every write, flush, resize, rename and removal that a store operation or a recovery step
// reaches is made to fail in turn (an I/O error, a full disk, a short write): afterwards every
// acknowledged record must read back, no file of a half-done step may be left, and the
// operation must not have claimed a success it did not have.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"
#include "stores/store_file.h"

namespace {

constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;
using Records = std::map<uint32_t, std::string>;

// Fails the n-th step (counting from 1) with the given fault; counts every step it sees.
class NthStepFails : public bag::FaultInjector {
 public:
  NthStepFails(int n, bag::Fault fault) : n_(n), fault_(fault) {}
  bag::Fault Before(bag::FileStep step, const std::string&) override {
    steps_.push_back(step);
    return ++seen_ == n_ ? fault_ : bag::Fault::kNone;
  }
  int Seen() const { return seen_; }
  bag::FileStep Step(int n) const { return steps_.at(n - 1); }

 private:
  const int n_;
  const bag::Fault fault_;
  int seen_ = 0;
  std::vector<bag::FileStep> steps_;
};

class InjectedFaults {
 public:
  explicit InjectedFaults(bag::FaultInjector* injector)
      : previous_(bag::SetFaultInjector(injector)) {}
  ~InjectedFaults() { bag::SetFaultInjector(previous_); }

 private:
  bag::FaultInjector* previous_;
};

struct Outcome {
  bool reportedSuccess;
  // What every key must read afterwards; a key with two values may read either (the new one
  // only if the operation reported success).
  Records before, after;
};

struct Scenario {
  const char* name;
  bool mirrored;
  // Builds the files the operation starts from and says what it should lead to.
  std::function<void(class BagFaultTest&, Records& before, Records& after)> prepare;
  // The operation under test; true when it reported success.
  std::function<bool(class BagFaultTest&)> run;
  // Files besides the copies that a step may leave on purpose.
  std::set<std::string> allowed;
};

class BagFaultTest : public bagtest::ScratchDir {
 public:
  using ScratchDir::SetMirroring;
  std::string StorePath() const { return Path("s.bag"); }
  std::unique_ptr<BagFile> Make(uint32_t maxSize = bag::kUnlimited) {
    return std::make_unique<BagFile>(StorePath().c_str(), 0, kMagic, 20, maxSize, false, true);
  }
  void Fill(Records& records, int count, size_t size) {
    auto bag = Make();
    for (int k = 1; k <= count; ++k) {
      records[k] = std::string(size, static_cast<char>('a' + k % 26));
      ASSERT_TRUE(bagtest::Put(*bag, k, records[k]));
    }
  }
  std::map<std::string, std::vector<uint8_t>> Snapshot() const {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& f : std::filesystem::directory_iterator(root_ + "/bin")) {
      files[f.path().filename()] = bagtest::ReadFileBytes(f.path());
    }
    return files;
  }
  void Restore(const std::map<std::string, std::vector<uint8_t>>& files) {
    for (const auto& f : std::filesystem::directory_iterator(root_ + "/bin")) {
      std::filesystem::remove(f.path());
    }
    for (const auto& [name, bytes] : files) bagtest::WriteFileBytes(Path(name), bytes);
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& [name, bytes] : Snapshot()) names.insert(name);
    return names;
  }

  void RunEveryFault(const Scenario& s) {
    SetMirroring(s.mirrored);
    Records before, after;
    s.prepare(*this, before, after);
    const auto start = Snapshot();
    // A clean run counts the steps and must itself succeed.
    NthStepFails counter(0, bag::Fault::kNone);
    {
      InjectedFaults faults(&counter);
      ASSERT_TRUE(s.run(*this)) << s.name;
    }
    Check(s, before, after, true, "clean run");
    ASSERT_GT(counter.Seen(), 0) << s.name;
    // EIO and ENOSPC take the same paths, and only a write can be short; the whole matrix
    // runs when QOR_TORTURE_SECONDS is set.
    const bool soak = std::getenv("QOR_TORTURE_SECONDS") != nullptr;
    for (bag::Fault fault : {bag::Fault::kNoSpace, bag::Fault::kShortWrite, bag::Fault::kIoError}) {
      if (fault == bag::Fault::kIoError && !soak) continue;
      for (int n = 1; n <= counter.Seen(); ++n) {
        if (fault == bag::Fault::kShortWrite && counter.Step(n) != bag::FileStep::kWrite && !soak) {
          continue;
        }
        Restore(start);
        bool ok;
        {
          NthStepFails injector(n, fault);
          InjectedFaults faults(&injector);
          ok = s.run(*this);
        }
        Check(s, before, after, ok,
              "step " + std::to_string(n) + " fault " + std::to_string(static_cast<int>(fault)));
      }
    }
  }

  void RunEveryKill(const Scenario& s) {
    SetMirroring(s.mirrored);
    Records before, after;
    s.prepare(*this, before, after);
    const auto start = Snapshot();
    NthStepFails counter(0, bag::Fault::kNone);
    {
      InjectedFaults faults(&counter);
      ASSERT_TRUE(s.run(*this)) << s.name;
    }
    for (int n = 1; n <= counter.Seen(); ++n) {
      Restore(start);
      std::fflush(nullptr);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        NthStepFails killer(n, bag::Fault::kKill);
        bag::SetFaultInjector(&killer);
        s.run(*this);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n;
      Check(s, before, after, false, "killed before step " + std::to_string(n));
    }
  }

  void Check(const Scenario& s, const Records& before, const Records& after, bool ok,
             const std::string& where) {
    auto bag = Make();
    std::set<uint32_t> keys;
    for (const auto& [k, v] : before) keys.insert(k);
    for (const auto& [k, v] : after) keys.insert(k);
    for (uint32_t key : keys) {
      const std::string got = bagtest::Get(*bag, key);
      const std::string old = before.count(key) ? before.at(key) : "<absent>";
      const std::string now = after.count(key) ? after.at(key) : "<absent>";
      if (ok) {
        EXPECT_EQ(got, now) << s.name << ", " << where << ": key " << key;
      } else {
        EXPECT_TRUE(got == old || got == now)
            << s.name << ", " << where << ": key " << key << " reads " << got.substr(0, 20);
      }
    }
    // A step that could not remove a file of its own leaves it for the next open, which must
    // then clear it.
    std::set<std::string> allowed = s.allowed;
    allowed.insert("s.bag");
    if (s.mirrored) allowed.insert("s.bag.ha");
    for (const std::string& name : Names()) {
      if (!allowed.count(name)) ADD_FAILURE() << s.name << ", " << where << ": stray " << name;
    }
  }
};

void FlipByteAt(const std::string& path, uint64_t offset) {
  bagtest::FlipByte(path, offset, 0x01);
}

std::vector<Scenario> Scenarios() {
  return {
      {"put replacing a record",
       false,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 6, 100);
         after = before;
         after[3] = std::string(300, 'N');
       },
       [](BagFaultTest& t) { return bagtest::Put(*t.Make(), 3, std::string(300, 'N')); },
       {}},
      {"put that links a new block",
       false,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 20, 40);
         after = before;
         after[21] = "twenty-one";
       },
       [](BagFaultTest& t) { return bagtest::Put(*t.Make(), 21, "twenty-one"); },
       {}},
      {"delete, mirrored",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 5, 50);
         after = before;
         after.erase(2);
       },
       [](BagFaultTest& t) { return t.Make()->Delete(2); },
       {}},
      {"put, mirrored",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 5, 50);
         after = before;
         after[4] = std::string(80, 'M');
       },
       [](BagFaultTest& t) { return bagtest::Put(*t.Make(), 4, std::string(80, 'M')); },
       {}},
      {"rebuild after damaged data",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 6, 64);
         {
           auto bag = t.Make();
           ASSERT_TRUE(bagtest::Put(*bag, 5, "newer five"));  // to the primary, sequence 1
         }
         // The newer version is damaged: the rebuild falls back to the older one.
         const auto parsed = bagtest::ParseBag(t.StorePath());
         for (const auto& slot : parsed.slots) {
           if (slot.key == 5) FlipByteAt(t.StorePath(), slot.offset);
         }
         after = before;
       },
       [](BagFaultTest& t) {
         auto bag = t.Make();
         return bag->IsOpen() && bagtest::Get(*bag, 5) == std::string(64, 'f');
       },
       {}},
      {"repair of the primary's header",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 6, 64);
         FlipByteAt(t.StorePath(), 12);
         after = before;
       },
       [](BagFaultTest& t) { return t.Make()->IsOpen(); },
       {"s.bag.corrupt"}},
      {"repair of the mirror's header",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 6, 64);
         FlipByteAt(t.StorePath() + ".ha", 0);
         after = before;
       },
       [](BagFaultTest& t) { return t.Make()->Open(); },
       {"s.bag.ha.corrupt"}},
      {"refill of a lost mirror",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.Fill(before, 6, 64);
         std::filesystem::remove(t.StorePath() + ".ha");
         after = before;
       },
       [](BagFaultTest& t) { return t.Make()->Open(); },
       {}},
      {"mirroring switched off with newer records in the mirror",
       false,
       [](BagFaultTest& t, Records& before, Records& after) {
         t.SetMirroring(true);
         t.Fill(before, 4, 30);
         {
           auto bag = t.Make();
           ASSERT_TRUE(bagtest::Put(*bag, 2, "second"));  // primary, sequence 1
           ASSERT_TRUE(bagtest::Put(*bag, 2, "third"));   // mirror, sequence 2
         }
         t.SetMirroring(false);
         before[2] = after[2] = "third";
         after = before;
       },
       [](BagFaultTest& t) {
         return t.Make()->Open() && !std::filesystem::exists(t.StorePath() + ".ha");
       },
       {"s.bag.ha"}},
      {"conversion of the older format, mirrored",
       true,
       [](BagFaultTest& t, Records& before, Records& after) {
         bagtest::WriteOldBag(t.StorePath(), kMagic, 2,
                              {{1, "one"}, {2, std::string(200, 'b')}, {3, "three"}});
         after = {{1, "one"}, {2, std::string(200, 'b')}, {3, "three"}};
         before = after;
       },
       [](BagFaultTest& t) {
         auto bag = t.Make();
         return bag->IsOpen() && bagtest::Get(*bag, 2) == std::string(200, 'b');
       },
       {}},
  };
}

TEST_F(BagFaultTest, EveryFailedStepKeepsEveryAcknowledgedRecord) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    Restore({});
    RunEveryFault(s);
  }
}

// The process killed just before each step in turn: the next open finds every acknowledged
// record and clears whatever the cut-off step left.
TEST_F(BagFaultTest, KilledBeforeAnyStepKeepsEveryAcknowledgedRecord) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    Restore({});
    RunEveryKill(s);
  }
}

// With the file size limited as by a full disk, recovery that cannot write its new files
// leaves the old ones in place and every record readable.
TEST_F(BagFaultTest, RecoveryOnAFullDiskLosesNothing) {
  SetMirroring(true);
  Records records;
  Fill(records, 30, 1024);
  FlipByteAt(StorePath(), 12);  // the primary's header: repair from the mirror
  const auto parsed = bagtest::ParseBag(StorePath() + ".ha");
  {
    // The limit leaves no room for a rebuild of 30 KiB.
    auto bag = Make(20 * 1024);
    for (const auto& [key, value] : records) EXPECT_EQ(bagtest::Get(*bag, key), value) << key;
  }
  auto bag = Make();
  for (const auto& [key, value] : records) EXPECT_EQ(bagtest::Get(*bag, key), value) << key;
  for (const char* stray : {".rebuild", ".rebuild.ha", ".backup", ".ha.backup"}) {
    EXPECT_FALSE(std::filesystem::exists(StorePath() + stray)) << stray;
  }
}

}  // namespace
