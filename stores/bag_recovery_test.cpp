// Mirrored stores and their recovery: sequence numbers, rebuild after damage, repair at open,
// refilling a lost copy, left-over files, sequence wrap, conversion of the older format (also
// cut off half way), and the directory flushes that make renames durable.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/file.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"
#include "stores/kill_point_test_support.h"

using bagtest::Get;
using bagtest::ParseBag;
using bagtest::Put;
using bagtest::ReadFileBytes;

namespace {

constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;

class BagRecoveryTest : public bagtest::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    SetMirroring(true);
    path_ = Path("s.bag");
    mirror_ = path_ + ".ha";
  }
  std::unique_ptr<BagFile> Make(bool openNow = true) {
    return std::make_unique<BagFile>(path_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, openNow);
  }
  // Sequence and value of `key` in one copy as an outside reader sees it; -1 when absent.
  static std::pair<int64_t, std::string> InCopy(const std::string& file, uint32_t key) {
    const auto parsed = ParseBag(file);
    for (const auto& slot : parsed.slots) {
      if (slot.key == key && slot.entryOk) {
        return {slot.sequence, parsed.records.count(key) ? parsed.records.at(key) : "<bad>"};
      }
    }
    return {-1, ""};
  }
  void ExpectBothCopiesHold(const std::map<uint32_t, std::string>& records) {
    for (const std::string& file : {path_, mirror_}) {
      const auto parsed = ParseBag(file);
      EXPECT_TRUE(parsed.headerOk) << file;
      EXPECT_EQ(parsed.records, records) << file;
      for (const auto& slot : parsed.slots) EXPECT_TRUE(slot.entryOk) << file;
    }
  }
  void ExpectNoRecoveryFilesLeft() {
    for (const char* suffix :
         {".rebuild", ".rebuild.ha", ".backup", ".ha.backup", ".new", ".new.ha", ".back"}) {
      EXPECT_FALSE(std::filesystem::exists(path_ + suffix)) << suffix;
    }
  }

  std::string path_, mirror_;
};

TEST_F(BagRecoveryTest, UpdatesAlternateBetweenCopies) {
  auto bag = Make();
  ASSERT_TRUE(bag->IsMirrored());
  ASSERT_TRUE(Put(*bag, 5, "v1"));
  EXPECT_EQ(InCopy(path_, 5), std::make_pair(int64_t{0}, std::string("v1")));
  EXPECT_EQ(InCopy(mirror_, 5), std::make_pair(int64_t{0}, std::string("v1")));
  ASSERT_TRUE(Put(*bag, 5, "v2"));
  EXPECT_EQ(InCopy(path_, 5), std::make_pair(int64_t{1}, std::string("v2")));
  EXPECT_EQ(InCopy(mirror_, 5), std::make_pair(int64_t{0}, std::string("v1")));
  EXPECT_EQ(Get(*bag, 5), "v2");
  ASSERT_TRUE(Put(*bag, 5, "v3"));
  EXPECT_EQ(InCopy(path_, 5), std::make_pair(int64_t{1}, std::string("v2")));
  EXPECT_EQ(InCopy(mirror_, 5), std::make_pair(int64_t{2}, std::string("v3")));
  EXPECT_EQ(Get(*bag, 5), "v3");
  EXPECT_EQ(bag->GetLength(5), 2u);
  EXPECT_TRUE(bag->Delete(5));
  EXPECT_EQ(InCopy(path_, 5).first, -1);
  EXPECT_EQ(InCopy(mirror_, 5).first, -1);
}

TEST_F(BagRecoveryTest, DamagedNewerCopyIsRebuiltFromTheOlder) {
  auto bag = Make();
  ASSERT_TRUE(Put(*bag, 1, "keep me"));
  ASSERT_TRUE(Put(*bag, 5, "v1"));
  ASSERT_TRUE(Put(*bag, 5, "v2"));
  ASSERT_TRUE(Put(*bag, 5, "v3 newest"));  // in the mirror, sequence 2
  const auto slots = ParseBag(mirror_).slots;
  const auto newest = std::find_if(slots.begin(), slots.end(), [](auto& s) { return s.key == 5; });
  bagtest::FlipByte(mirror_, newest->offset + 1);
  // The store is open: the damage is met by the read itself.
  EXPECT_EQ(Get(*bag, 5), "v2");
  EXPECT_EQ(InCopy(path_, 5), std::make_pair(int64_t{0}, std::string("v2")));
  EXPECT_EQ(InCopy(mirror_, 5), std::make_pair(int64_t{0}, std::string("v2")));
  ExpectBothCopiesHold({{1, "keep me"}, {5, "v2"}});
  ExpectNoRecoveryFilesLeft();
  // The store goes on working on the rebuilt files.
  ASSERT_TRUE(Put(*bag, 5, "v4"));
  EXPECT_EQ(Get(*bag, 5), "v4");
  bag = Make();
  EXPECT_EQ(Get(*bag, 5), "v4");
  EXPECT_EQ(Get(*bag, 1), "keep me");
}

TEST_F(BagRecoveryTest, DamagedEntryFoundByAScanRebuildsToo) {
  // A store that is not kept open reloads its directory for every operation, so the scan is
  // the first to meet the damage.
  auto bag = Make(/*openNow=*/false);
  for (uint32_t k = 1; k <= 5; ++k) ASSERT_TRUE(Put(*bag, k, "r" + std::to_string(k)));
  const auto slots = ParseBag(path_).slots;
  bagtest::FlipByte(path_, slots[2].fileOffset);  // key 3's entry in the primary
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 5u);
  EXPECT_TRUE(bag->Exists(3));
  ExpectBothCopiesHold({{1, "r1"}, {2, "r2"}, {3, "r3"}, {4, "r4"}, {5, "r5"}});
  ExpectNoRecoveryFilesLeft();
}

TEST_F(BagRecoveryTest, DamageInTheOlderCopyIsRepairedAtOpen) {
  {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 7, "old"));
    ASSERT_TRUE(Put(*bag, 7, "new"));  // primary newer, mirror holds "old"
  }
  const auto slots = ParseBag(mirror_).slots;
  bagtest::FlipByte(mirror_, slots[0].offset);
  auto bag = Make();
  ExpectBothCopiesHold({{7, "new"}});
  // A later fault in the other copy now finds a sound second copy.
  bag.reset();
  bagtest::FlipByte(path_, ParseBag(path_).slots[0].offset);
  bag = Make();
  EXPECT_EQ(Get(*bag, 7), "new");
}

TEST_F(BagRecoveryTest, BrokenHeaderIsReplacedFromTheOtherCopy) {
  for (const bool primaryBroken : {true, false}) {
    SCOPED_TRACE(primaryBroken ? "primary" : "mirror");
    std::filesystem::remove_all(Path(""));
    std::filesystem::create_directories(Path(""));
    {
      auto bag = Make();
      ASSERT_TRUE(Put(*bag, 1, "one"));
      ASSERT_TRUE(Put(*bag, 2, "two"));
    }
    const std::string broken = primaryBroken ? path_ : mirror_;
    bagtest::FlipByte(broken, 9);
    const auto damagedBytes = ReadFileBytes(broken);
    auto bag = Make();
    EXPECT_TRUE(bag->IsOpen());
    EXPECT_EQ(Get(*bag, 1), "one");
    EXPECT_EQ(Get(*bag, 2), "two");
    EXPECT_EQ(ReadFileBytes(broken + ".corrupt"), damagedBytes);
    ExpectBothCopiesHold({{1, "one"}, {2, "two"}});
  }
}

TEST_F(BagRecoveryTest, BothCopiesBrokenFailsTheOpen) {
  { Put(*Make(), 1, "one"); }
  bagtest::FlipByte(path_, 3);
  bagtest::FlipByte(mirror_, 3);
  EXPECT_FALSE(Make()->IsOpen());
}

TEST_F(BagRecoveryTest, LostCopyIsRefilledFromTheOther) {
  for (const bool primaryLost : {true, false}) {
    SCOPED_TRACE(primaryLost ? "primary lost" : "mirror lost");
    std::filesystem::remove(path_);
    std::filesystem::remove(mirror_);
    {
      auto bag = Make();
      ASSERT_TRUE(Put(*bag, 1, "one"));
      ASSERT_TRUE(Put(*bag, 1, "one, again"));
      ASSERT_TRUE(Put(*bag, 2, "two"));
    }
    std::filesystem::remove(primaryLost ? path_ : mirror_);
    auto bag = Make();
    EXPECT_TRUE(bag->IsOpen());
    ExpectBothCopiesHold(primaryLost
                             ? std::map<uint32_t, std::string>{{1, "one"}, {2, "two"}}
                             : std::map<uint32_t, std::string>{{1, "one, again"}, {2, "two"}});
    EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 2u);
  }
}

TEST_F(BagRecoveryTest, KeyHeldByOneCopyOnlyIsCopiedToTheOther) {
  {
    // What a crash between the two writes of a new key leaves: only the mirror has it.
    BagFileCRC mirror(mirror_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
    BagFileCRC primary(path_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
    ASSERT_EQ(mirror.Write(9, "nine", 4, 0), BagFileCRC::kOk);
    ASSERT_EQ(primary.Write(8, "eight", 5, 0), BagFileCRC::kOk);
    ASSERT_EQ(mirror.Write(8, "eight", 5, 0), BagFileCRC::kOk);
  }
  auto bag = Make();
  EXPECT_TRUE(bag->Exists(9));  // listing goes by the primary copy
  ExpectBothCopiesHold({{8, "eight"}, {9, "nine"}});
}

TEST_F(BagRecoveryTest, WriteOfAKeyHeldByOneCopyGoesToTheOtherCopy) {
  {
    BagFileCRC mirror(mirror_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
    ASSERT_EQ(mirror.Write(9, "nine", 4, 0), BagFileCRC::kOk);
  }
  // A store that is never opened with repair meets the half-written key on its next write.
  auto bag = Make(/*openNow=*/false);
  ASSERT_TRUE(Put(*bag, 9, "nine, again"));
  EXPECT_EQ(InCopy(path_, 9), std::make_pair(int64_t{1}, std::string("nine, again")));
  EXPECT_EQ(InCopy(mirror_, 9), std::make_pair(int64_t{0}, std::string("nine")));
  EXPECT_EQ(Get(*bag, 9), "nine, again");
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 1u);
}

TEST_F(BagRecoveryTest, StaleRebuildFilesAddNothing) {
  {
    BagFile stale((path_ + ".rebuild").c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
    ASSERT_TRUE(Put(stale, 666, "smuggled"));
  }
  auto bag = Make();
  ASSERT_TRUE(Put(*bag, 1, "a"));
  ASSERT_TRUE(Put(*bag, 1, "b"));
  bagtest::FlipByte(path_, ParseBag(path_).slots[0].offset);
  EXPECT_EQ(Get(*bag, 1), "a");
  EXPECT_FALSE(bag->Exists(666));
  ExpectBothCopiesHold({{1, "a"}});
  ExpectNoRecoveryFilesLeft();
}

TEST_F(BagRecoveryTest, InterruptedRebuildIsFinishedAtOpen) {
  {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 1, "old"));
    BagFile rebuilt((path_ + ".rebuild").c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
    ASSERT_TRUE(Put(rebuilt, 1, "merged"));
  }
  // Killed after both copies were moved aside, before the rebuilt ones took their place.
  std::filesystem::rename(path_, path_ + ".backup");
  std::filesystem::rename(mirror_, mirror_ + ".backup");
  auto bag = Make();
  EXPECT_EQ(Get(*bag, 1), "merged");
  ExpectBothCopiesHold({{1, "merged"}});
}

// Backups left by a rebuild that was cut off after its renames are stale: they go at the next
// open, and a copy lost later is refilled from the other copy, never from a backup.
TEST_F(BagRecoveryTest, StaleBackupsNeverComeBack) {
  {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 1, "stale"));
  }
  std::filesystem::copy_file(path_, path_ + ".backup");
  std::filesystem::copy_file(mirror_, mirror_ + ".backup");
  std::filesystem::copy_file(path_, Path("keep.backup"));
  {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 1, "acknowledged"));  // to the primary
    ASSERT_TRUE(Put(*bag, 1, "newest"));        // to the mirror
  }
  { Make(); }
  ExpectNoRecoveryFilesLeft();
  // The same leftovers once more, and then the primary goes missing.
  std::filesystem::copy_file(Path("keep.backup"), path_ + ".backup");
  std::filesystem::remove(path_);
  auto bag = Make();
  EXPECT_EQ(Get(*bag, 1), "newest");
  ExpectNoRecoveryFilesLeft();
}

// A store opened per operation repairs a damaged header as one opened at construction does.
TEST_F(BagRecoveryTest, StoreOpenedPerOperationRepairsADamagedHeader) {
  {
    auto bag = Make(/*openNow=*/false);
    ASSERT_TRUE(Put(*bag, 1, "one"));
    ASSERT_TRUE(Put(*bag, 2, "two"));
    ASSERT_TRUE(Put(*bag, 2, "two again"));
  }
  for (const std::string& damaged : {path_, mirror_}) {
    SCOPED_TRACE(damaged);
    bagtest::FlipByte(damaged, 8);
    auto bag = Make(/*openNow=*/false);
    EXPECT_TRUE(Put(*bag, 3, "three"));
    EXPECT_EQ(Get(*bag, 1), "one");
    EXPECT_EQ(Get(*bag, 2), "two again");
    EXPECT_EQ(Get(*bag, 3), "three");
    EXPECT_TRUE(ParseBag(damaged).headerOk);
    std::filesystem::remove(damaged + ".corrupt");
  }
}

// A copy that another writer holds is not damage: the operation fails, nothing is moved aside
// or replaced, and once the holder is gone everything it wrote is there.
TEST_F(BagRecoveryTest, CopyHeldByAnotherWriterIsNotDamage) {
  auto holder = Make();
  ASSERT_TRUE(Put(*holder, 1, "held"));
  {
    auto other = Make(/*openNow=*/false);
    EXPECT_FALSE(Put(*other, 1, "second writer"));
    EXPECT_FALSE(other->Open());
  }
  ASSERT_TRUE(Put(*holder, 1, "still held"));
  holder.reset();
  EXPECT_FALSE(std::filesystem::exists(path_ + ".corrupt"));
  EXPECT_FALSE(std::filesystem::exists(mirror_ + ".corrupt"));
  EXPECT_EQ(Get(*Make(), 1), "still held");
}

// One store shared by threads: writes, deletes and reads of each thread interleave with
// rebuilds of another, and each thread finds what it last wrote, a deleted key stays gone.
TEST_F(BagRecoveryTest, ThreadsSharingOneStoreInterleaveWithRebuilds) {
  constexpr int kRounds = 15;
  auto bag = Make();
  std::atomic<bool> stop{false};
  std::thread rebuilder([&] {
    while (!stop) EXPECT_TRUE(bag->Rebuild());
  });
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const uint32_t key = t * 100 + round % 5;
        const std::string value = "t" + std::to_string(t) + "r" + std::to_string(round);
        EXPECT_TRUE(Put(*bag, key, value));
        EXPECT_EQ(Get(*bag, key), value);
        if (round % 7 == 0) {
          EXPECT_TRUE(bag->Delete(key));
          EXPECT_EQ(Get(*bag, key), "<absent>");
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  rebuilder.join();
  for (uint32_t t = 0; t < 3; ++t) {
    for (int round = kRounds - 5; round < kRounds; ++round) {
      const uint32_t key = t * 100 + round % 5;
      const std::string value = "t" + std::to_string(t) + "r" + std::to_string(round);
      EXPECT_EQ(Get(*bag, key), round % 7 == 0 ? "<absent>" : value) << key;
    }
  }
  ExpectNoRecoveryFilesLeft();
}

TEST_F(BagRecoveryTest, SequenceNumbersStartAgainBeforeTheyTurnNegative) {
  {
    BagFileCRC mirror(mirror_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
    BagFileCRC primary(path_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
    ASSERT_EQ(mirror.Write(3, "older", 5, 0x7FFFFFFE), BagFileCRC::kOk);
    ASSERT_EQ(primary.Write(3, "newest", 6, 0x7FFFFFFF), BagFileCRC::kOk);
  }
  auto bag = Make();
  EXPECT_EQ(Get(*bag, 3), "newest");
  ASSERT_TRUE(Put(*bag, 3, "after the top"));
  EXPECT_EQ(Get(*bag, 3), "after the top");
  EXPECT_EQ(InCopy(path_, 3).first, 0);
  EXPECT_EQ(InCopy(mirror_, 3).first, 1);
  ASSERT_TRUE(Put(*bag, 3, "and on"));
  EXPECT_EQ(Get(*bag, 3), "and on");
  EXPECT_EQ(InCopy(path_, 3), std::make_pair(int64_t{2}, std::string("and on")));
}

// Records written last to the mirror are the newest; switching mirroring off keeps them. A
// reader takes each record from the newer copy and removes nothing; the next writer folds the
// mirror into the primary copy and only then removes it.
TEST_F(BagRecoveryTest, SwitchingMirroringOffKeepsTheNewestValues) {
  {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 1, "first"));
    ASSERT_TRUE(Put(*bag, 1, "second"));  // primary, sequence 1
    ASSERT_TRUE(Put(*bag, 1, "third"));   // mirror, sequence 2
    ASSERT_TRUE(Put(*bag, 2, "only one"));
  }
  SetMirroring(false);
  {
    BagFile reader(path_.c_str(), 0, kMagic, 20, bag::kUnlimited, true, true);
    EXPECT_EQ(Get(reader, 1), "third");
  }
  EXPECT_TRUE(std::filesystem::exists(mirror_));
  auto bag = Make();
  EXPECT_FALSE(std::filesystem::exists(mirror_));
  EXPECT_EQ(Get(*bag, 1), "third");
  EXPECT_EQ(Get(*bag, 2), "only one");
  EXPECT_EQ(ParseBag(path_).records.at(1), "third");
}

TEST_F(BagRecoveryTest, LeftOverMirrorIsRemovedWhenMirroringIsOff) {
  { Put(*Make(), 1, "one"); }
  SetMirroring(false);
  // A primary that does not open keeps the mirror: it may be the only good copy left.
  const auto intact = ReadFileBytes(path_);
  bagtest::FlipByte(path_, 0);
  EXPECT_FALSE(Make()->IsOpen());
  EXPECT_TRUE(std::filesystem::exists(mirror_));
  bagtest::WriteFileBytes(path_, intact);
  auto bag = Make();
  EXPECT_FALSE(bag->IsMirrored());
  EXPECT_TRUE(bag->IsOpen());
  EXPECT_FALSE(std::filesystem::exists(mirror_));
  EXPECT_EQ(Get(*bag, 1), "one");
  // A store that is not opened at construction leaves it alone.
  {
    Put(*std::make_unique<BagFile>(mirror_.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true), 1,
        "x");
  }
  Make(/*openNow=*/false);
  EXPECT_TRUE(std::filesystem::exists(mirror_));
}

// ---- older format ----

using bagtest::OldRecord;
using bagtest::WriteOldBag;

TEST_F(BagRecoveryTest, OlderFormatIsConvertedOnce) {
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "single");
    SetMirroring(mirrored);
    std::filesystem::remove(path_);
    std::filesystem::remove(mirror_);
    WriteOldBag(path_, kMagic, 2,
                {{1, "one"}, {2, ""}, {0x12345, std::string(300, 'x')}, {0xFFFFFFFE, "top"}});
    testing::internal::CaptureStdout();
    auto bag = Make();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "oldbag\n");
    EXPECT_TRUE(bag->IsOpen());
    EXPECT_EQ(Get(*bag, 1), "one");
    EXPECT_EQ(Get(*bag, 2), "<absent>");  // zero-length records are dropped
    EXPECT_EQ(Get(*bag, 0x12345), std::string(300, 'x'));
    EXPECT_EQ(Get(*bag, 0xFFFFFFFE), "top");
    EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 3u);
    EXPECT_EQ(ParseBag(path_).marker, 0xFE348912u);
    EXPECT_EQ(std::filesystem::exists(mirror_), mirrored);
    ExpectNoRecoveryFilesLeft();
    bag.reset();
    testing::internal::CaptureStdout();
    Make();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // once only
  }
}

// A conversion that cannot write its new file leaves the old one as it was; the store is
// then unusable rather than empty.
TEST_F(BagRecoveryTest, ConversionThatCannotFinishLeavesTheOldFile) {
  WriteOldBag(path_, kMagic, 2, {{1, std::string(3000, 'a')}, {2, std::string(3000, 'b')}});
  const auto old = ReadFileBytes(path_);
  {
    BagFile bag(path_.c_str(), 0, kMagic, 20, 4000, false, true);
    EXPECT_FALSE(bag.IsOpen());
    EXPECT_EQ(bag.ListKeys(nullptr, 0, 0, bag::kMaxKey), 0u);
    EXPECT_FALSE(Put(bag, 3, "x"));
  }
  EXPECT_EQ(ReadFileBytes(path_), old);
  EXPECT_FALSE(std::filesystem::exists(mirror_));
  ExpectNoRecoveryFilesLeft();
  EXPECT_EQ(Get(*Make(), 2), std::string(3000, 'b'));
}

TEST_F(BagRecoveryTest, OlderFormatWithWrongMagicIsLeftAlone) {
  SetMirroring(false);
  WriteOldBag(path_, 0x11111111, 20, {{1, "one"}});
  const auto before = ReadFileBytes(path_);
  testing::internal::CaptureStdout();
  auto bag = Make();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "oldbag\n3\nBOOM oldbag\n");
  EXPECT_FALSE(bag->IsOpen());
  EXPECT_EQ(ReadFileBytes(path_), before);
  ExpectNoRecoveryFilesLeft();
}

// The files as a conversion leaves them when the process dies at each point of its way, built
// from a real conversion and a real partial ".new" store. No record of the old file may be
// lost, none of the partial ".new" may sneak in, and no auxiliary file may stay behind.
TEST_F(BagRecoveryTest, InterruptedConversionIsFinishedOrRedone) {
  const std::vector<OldRecord> oldRecords = {
      {1, "one"}, {2, ""}, {0x12345, std::string(300, 'x')}, {77, "seventy-seven"}};
  const std::map<uint32_t, std::string> expected = {
      {1, "one"}, {0x12345, std::string(300, 'x')}, {77, "seventy-seven"}};
  const std::string back = path_ + ".back";
  const std::string newPath = path_ + ".new";

  // What the conversion had written into ".new" when it stopped: a part of the records, and
  // one that the old file does not hold (a ".new" of an earlier, abandoned run).
  auto partialNew = [&] {
    BagFile partial(newPath.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
    ASSERT_TRUE(Put(partial, 1, "one"));
    ASSERT_TRUE(Put(partial, 99, "not in the old file"));
  };
  // A complete conversion of the same old file, moved to `primary` (and its mirror to
  // `mirror` when there is one).
  auto convertedFiles = [&](const std::string& primary, const std::string& mirror) {
    const std::string source = Path("source.bag");
    WriteOldBag(source, kMagic, 2, oldRecords);
    testing::internal::CaptureStdout();
    { BagFile converted(source.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true); }
    testing::internal::GetCapturedStdout();
    std::filesystem::rename(source, primary);
    if (std::filesystem::exists(source + ".ha")) std::filesystem::rename(source + ".ha", mirror);
  };

  const struct {
    const char* stage;
    std::function<void()> leave;
  } stages[] = {
      {"while .new was written",
       [&] {
         WriteOldBag(path_, kMagic, 2, oldRecords);
         partialNew();
         WriteOldBag(back, kMagic, 20, {{555, "older than the old file"}});
       }},
      {"after the old file was moved aside, .new partial",
       [&] {
         WriteOldBag(back, kMagic, 2, oldRecords);
         partialNew();
       }},
      {"after the old file was moved aside, no .new",
       [&] { WriteOldBag(back, kMagic, 2, oldRecords); }},
      {"after .new took the old file's place",
       [&] {
         convertedFiles(path_, newPath + ".ha");
         WriteOldBag(back, kMagic, 2, oldRecords);
       }},
      {"before the old file was removed",
       [&] {
         convertedFiles(path_, mirror_);
         WriteOldBag(back, kMagic, 2, oldRecords);
       }},
  };
  for (const bool mirrored : {false, true}) {
    SetMirroring(mirrored);
    for (const auto& stage : stages) {
      SCOPED_TRACE(std::string(mirrored ? "mirrored, " : "single, ") + stage.stage);
      std::filesystem::remove_all(Path(""));
      std::filesystem::create_directories(Path(""));
      stage.leave();
      if (HasFatalFailure()) return;
      testing::internal::CaptureStdout();
      auto bag = Make();
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(bag->IsOpen());
      for (const auto& [key, value] : expected) EXPECT_EQ(Get(*bag, key), value) << key;
      EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), expected.size());
      EXPECT_EQ(ParseBag(path_).marker, bag::kMarker);
      EXPECT_EQ(ParseBag(path_).records, expected);
      if (mirrored) EXPECT_EQ(ParseBag(mirror_).records, expected);
      ExpectNoRecoveryFilesLeft();
      // Nothing is left to do at the next construction.
      bag.reset();
      testing::internal::CaptureStdout();
      bag = Make();
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(ParseBag(path_).records, expected);
    }
  }
}

// A rename or a new file reaches the disk only with a flush of its directory; the steps that
// replace a store's files flush it, an ordinary open does not.
TEST_F(BagRecoveryTest, ReplacedFilesAreFlushedToTheirDirectory) {
  auto twoVersions = [&] {
    auto bag = Make();
    ASSERT_TRUE(Put(*bag, 1, "one"));
    ASSERT_TRUE(Put(*bag, 1, "one, again"));  // the primary holds the newer version
  };
  const struct {
    const char* name;
    bool mirrored;
    std::function<void()> setup;
    bool flushes;
    const char* value;       // what the store reads afterwards
    const char* leftBehind;  // a file that shows the step really ran
  } cases[] = {
      {"open of a sound store", true, twoVersions, false, "one, again", nullptr},
      {"creation of a missing store", false, [] {}, true, "<absent>", nullptr},
      {"repair of a broken copy at open", true,
       [&] {
         twoVersions();
         bagtest::FlipByte(mirror_, 9);
       },
       true, "one, again", ".ha.corrupt"},
      {"refill of a lost copy", true,
       [&] {
         twoVersions();
         std::filesystem::remove(mirror_);
       },
       true, "one, again", ".ha"},
      {"rebuild after damaged data", true,
       [&] {
         twoVersions();
         for (const auto& slot : ParseBag(path_).slots) {
           if (slot.key == 1) bagtest::FlipByte(path_, slot.offset);
         }
       },
       true, "one", nullptr},
      {"conversion of the older format", false,
       [&] {
         WriteOldBag(path_, kMagic, 20, {{1, "one"}});
       },
       true, "one", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path(""));
    std::filesystem::create_directories(Path(""));
    SetMirroring(c.mirrored);
    c.setup();
    if (HasFatalFailure()) return;
    const uint64_t before = plat::GetFlushCounts().directories;
    testing::internal::CaptureStdout();
    auto bag = Make();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bag->IsOpen());
    EXPECT_EQ(Get(*bag, 1), c.value);
    const uint64_t flushes = plat::GetFlushCounts().directories - before;
    if (c.flushes) {
      EXPECT_GT(flushes, 0u);
    } else {
      EXPECT_EQ(flushes, 0u);
    }
    if (c.leftBehind) EXPECT_TRUE(std::filesystem::exists(path_ + c.leftBehind));
  }
}

// A real conversion in a child process, killed just before each of its renames and removals
// in turn: whichever step the crash cut off, the next construction holds every record of the
// old file and leaves no auxiliary file behind.
TEST_F(BagRecoveryTest, ConversionKilledBeforeEachStepLosesNothing) {
  const std::vector<OldRecord> oldRecords = {
      {1, "one"}, {2, ""}, {0x12345, std::string(300, 'x')}, {77, "seventy-seven"}};
  const std::map<uint32_t, std::string> expected = {
      {1, "one"}, {0x12345, std::string(300, 'x')}, {77, "seventy-seven"}};
  for (const bool mirrored : {false, true}) {
    SetMirroring(mirrored);
    int step = 1;
    for (;; ++step) {
      SCOPED_TRACE(std::string(mirrored ? "mirrored" : "single") + ", killed before step " +
                   std::to_string(step));
      std::filesystem::remove_all(Path(""));
      std::filesystem::create_directories(Path(""));
      WriteOldBag(path_, kMagic, 2, oldRecords);
      const bagtest::KillPoint end = bagtest::RunUntilDirectoryChange(
          [&] {
            std::freopen("/dev/null", "w", stdout);
            Make();
          },
          step);
      ASSERT_NE(end, bagtest::KillPoint::kTraceFailed);
      testing::internal::CaptureStdout();
      auto bag = Make();
      testing::internal::GetCapturedStdout();
      ASSERT_TRUE(bag->IsOpen());
      EXPECT_EQ(ParseBag(path_).marker, bag::kMarker);
      EXPECT_EQ(ParseBag(path_).records, expected);
      if (mirrored) EXPECT_EQ(ParseBag(mirror_).records, expected);
      EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), expected.size());
      ExpectNoRecoveryFilesLeft();
      if (end == bagtest::KillPoint::kFinished) break;
      ASSERT_LT(step, 100);
    }
    // The swap alone is two renames and a removal: they were all cut in turn.
    EXPECT_GE(step, 4);
    std::printf("%s conversion: %d steps\n", mirrored ? "mirrored" : "single", step - 1);
  }
}

// The same for a rebuild: a child opens a store whose newer copy of one record is damaged and
// is killed before each step of the rebuild that the open starts. The next open must still
// give every record, the damaged one in its older version.
TEST_F(BagRecoveryTest, RebuildKilledBeforeEachStepLosesNothing) {
  const std::map<uint32_t, std::string> expected = {{1, "one"}, {2, "two, older"}, {3, "three"}};
  int step = 1;
  for (;; ++step) {
    SCOPED_TRACE("killed before step " + std::to_string(step));
    std::filesystem::remove_all(Path(""));
    std::filesystem::create_directories(Path(""));
    {
      auto bag = Make();
      ASSERT_TRUE(Put(*bag, 1, "one"));
      ASSERT_TRUE(Put(*bag, 2, "two, older"));
      ASSERT_TRUE(Put(*bag, 2, "two, newer"));  // the primary holds the newer version
      ASSERT_TRUE(Put(*bag, 3, "three"));
    }
    for (const auto& slot : ParseBag(path_).slots) {
      if (slot.key == 2) bagtest::FlipByte(path_, slot.offset);
    }
    const bagtest::KillPoint end = bagtest::RunUntilDirectoryChange([&] { Make(); }, step);
    ASSERT_NE(end, bagtest::KillPoint::kTraceFailed);
    // Once the rebuilt files are in place, only the removal of the replaced copies may be
    // missing; those stay until the next rebuild replaces them.
    const bool renamesDone = !Exists("s.bag.rebuild") && !Exists("s.bag.rebuild.ha") &&
                             Exists("s.bag") && Exists("s.bag.ha");
    auto bag = Make();
    ASSERT_TRUE(bag->IsOpen());
    for (const auto& [key, value] : expected) EXPECT_EQ(Get(*bag, key), value) << key;
    ExpectBothCopiesHold(expected);
    if (renamesDone) {
      std::filesystem::remove(path_ + ".backup");
      std::filesystem::remove(mirror_ + ".backup");
    }
    ExpectNoRecoveryFilesLeft();
    if (end == bagtest::KillPoint::kFinished) break;
    ASSERT_LT(step, 100);
  }
  // Moving both copies aside and the rebuilt ones in is four renames.
  EXPECT_GE(step, 5);
  std::printf("rebuild: %d steps\n", step - 1);
}

}  // namespace
