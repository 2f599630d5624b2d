// The bag file without mirroring: exact layout, placement of records, damage detection,
// clearing, queries, sharing between writers and threads, generated keys, deferred flushing.
#include "stores/bag_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/file.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"

using bagtest::Get;
using bagtest::ParseBag;
using bagtest::Put;
using bagtest::ReadFileBytes;

namespace {

constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;

class BagFileTest : public bagtest::ScratchDir {
 protected:
  std::unique_ptr<BagFile> Make(const std::string& name, bool openNow = true, uint32_t base = 0,
                                bool readOnly = false, uint32_t maxSize = bag::kUnlimited) {
    return std::make_unique<BagFile>(Path(name).c_str(), base, kMagic, 20, maxSize, readOnly,
                                     openNow);
  }
};

TEST_F(BagFileTest, FreshFileHasTheExactLayout) {
  auto bag = Make("f.bag");
  ASSERT_TRUE(bag->IsOpen());
  std::vector<uint8_t> expected(504, 0);
  bagtest::PutU32(expected, 0, kMagic);
  bagtest::PutU32(expected, 4, 0xFE348912);
  bagtest::PutU32(expected, 8, 20);
  bagtest::PutU32(expected, 12, 20);
  bagtest::PutU32(expected, 16, bagtest::OracleCrcOfInts({0xFE348912, kMagic, 20, 20}));
  for (int i = 0; i < 20; ++i) {
    const int e = 20 + 4 + 24 * i;
    bagtest::PutU32(expected, e, 0xFFFFFFFF);
    bagtest::PutU32(expected, e + 16, 0x842A3990);
  }
  EXPECT_EQ(ReadFileBytes(Path("f.bag")), expected);
}

TEST_F(BagFileTest, WrittenFileParsesBackWithEveryChecksum) {
  {
    auto bag = Make("f.bag");
    for (uint32_t k = 0; k < 45; ++k)
      ASSERT_TRUE(Put(*bag, k * 7919, std::string(k * 3, 'a' + k % 26)));
    ASSERT_TRUE(Put(*bag, 7919, "rewritten, longer than before"));
    ASSERT_TRUE(bag->Delete(2 * 7919));
    ASSERT_TRUE(Put(*bag, 0xFFFFFFFE, "highest key"));
  }
  const auto parsed = ParseBag(Path("f.bag"));
  EXPECT_TRUE(parsed.headerOk);
  EXPECT_EQ(parsed.marker, 0xFE348912u);
  EXPECT_EQ(parsed.blockOffsets.size(), 3u);  // 45 records + free extents need three blocks
  std::map<uint32_t, std::string> expected;
  for (uint32_t k = 0; k < 45; ++k) expected[k * 7919] = std::string(k * 3, 'a' + k % 26);
  expected[7919] = "rewritten, longer than before";
  expected.erase(2 * 7919);
  expected[0xFFFFFFFE] = "highest key";
  EXPECT_EQ(parsed.records, expected);
  for (const auto& slot : parsed.slots) {
    EXPECT_TRUE(slot.entryOk) << "entry at " << slot.fileOffset;
    if (slot.key != 0xFFFFFFFF) EXPECT_TRUE(slot.dataOk) << "record " << slot.key;
    if (slot.key != 0xFFFFFFFF) EXPECT_EQ(slot.sequence, 0u);
    if (slot.key == 0xFFFFFFFF) EXPECT_EQ(slot.dataCrc, 0u);
  }
}

// A new version never goes over the bytes of the version it replaces, so that a failed or
// cut-off write leaves the old one whole; the old bytes are free for the writes after it,
// first fit.
TEST_F(BagFileTest, RewriteKeepsTheOldBytesAndReusesThemFirstFit) {
  auto bag = Make("f.bag");
  ASSERT_TRUE(Put(*bag, 1, std::string(100, 'x')));
  const uint32_t oldOffset = ParseBag(Path("f.bag")).slots[0].offset;
  auto freeExtents = [&] {
    std::vector<std::pair<uint32_t, uint32_t>> extents;
    for (const auto& s : ParseBag(Path("f.bag")).slots) {
      if (s.key == 0xFFFFFFFF && s.offset != 0) extents.emplace_back(s.offset, s.length);
    }
    return extents;
  };
  auto recordOffset = [&] {
    for (const auto& s : ParseBag(Path("f.bag")).slots) {
      if (s.key == 1) return s.offset;
    }
    return 0u;
  };
  ASSERT_TRUE(Put(*bag, 1, std::string(60, 'y')));
  EXPECT_EQ(ParseBag(Path("f.bag")).records.at(1), std::string(60, 'y'));
  EXPECT_EQ(recordOffset(), oldOffset + 100);
  EXPECT_EQ(freeExtents(), (std::vector<std::pair<uint32_t, uint32_t>>{{oldOffset, 100}}));
  // Fits the first free extent: placed at its start, the rest stays free.
  ASSERT_TRUE(Put(*bag, 1, std::string(90, 'z')));
  EXPECT_EQ(recordOffset(), oldOffset);
  EXPECT_EQ(freeExtents(), (std::vector<std::pair<uint32_t, uint32_t>>{{oldOffset + 90, 10},
                                                                       {oldOffset + 100, 60}}));
  // Longer than any free extent: goes to the end of the file.
  const uint64_t sizeBefore = std::filesystem::file_size(Path("f.bag"));
  ASSERT_TRUE(Put(*bag, 1, std::string(150, 'w')));
  EXPECT_EQ(std::filesystem::file_size(Path("f.bag")), sizeBefore + 150);
  EXPECT_EQ(recordOffset(), sizeBefore);
  EXPECT_EQ(ParseBag(Path("f.bag")).records.at(1), std::string(150, 'w'));
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, 0xFFFFFFFE), 1u);
}

TEST_F(BagFileTest, TwentyFirstRecordLinksASecondBlock) {
  auto bag = Make("f.bag");
  for (uint32_t k = 1; k <= 20; ++k) ASSERT_TRUE(Put(*bag, k, "v"));
  EXPECT_EQ(ParseBag(Path("f.bag")).blockOffsets.size(), 1u);
  ASSERT_TRUE(Put(*bag, 21, "v21"));
  const auto parsed = ParseBag(Path("f.bag"));
  ASSERT_EQ(parsed.blockOffsets.size(), 2u);
  EXPECT_EQ(parsed.nextPointers[0], parsed.blockOffsets[1]);
  EXPECT_EQ(parsed.nextPointers[1], 0u);
  EXPECT_EQ(parsed.slots[20].key, 21u);
  EXPECT_EQ(parsed.records.size(), 21u);
  // A reopened store reads both blocks.
  bag = Make("f.bag");
  EXPECT_EQ(Get(*bag, 21), "v21");
  EXPECT_EQ(Get(*bag, 3), "v");
}

// A link to where no block can be leaves the blocks after it unknown. The records the chain
// does reach stay readable, but the link is never written over: the blocks behind it may
// still hold records that a repair can bring back.
TEST_F(BagFileTest, LinkToABlockPastTheEndIsNeverWrittenOver) {
  {
    auto bag = Make("f.bag");
    for (uint32_t k = 1; k <= 20; ++k) ASSERT_TRUE(Put(*bag, k, "v" + std::to_string(k)));
  }
  auto bytes = ReadFileBytes(Path("f.bag"));
  const uint32_t firstBlock = ParseBag(Path("f.bag")).blockOffsets[0];
  bagtest::PutU32(bytes, firstBlock, static_cast<uint32_t>(bytes.size()) + 4096);
  bagtest::WriteFileBytes(Path("f.bag"), bytes);

  auto bag = Make("f.bag");
  ASSERT_TRUE(bag->IsOpen());
  for (uint32_t k = 1; k <= 20; ++k) EXPECT_EQ(Get(*bag, k), "v" + std::to_string(k)) << k;
  EXPECT_FALSE(Put(*bag, 21, "v21"));     // would need a block linked over the broken link
  EXPECT_TRUE(Put(*bag, 7, "v7 again"));  // a record that has its slot is still replaced
  const auto after = ReadFileBytes(Path("f.bag"));
  EXPECT_EQ(bagtest::U32(after, firstBlock), bagtest::U32(bytes, firstBlock));
  BagFileCRC engine(Path("f.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, true, false, nullptr);
  bag.reset();
  EXPECT_EQ(engine.VerifyAll(), BagFileCRC::kBadChecksum);
}

TEST_F(BagFileTest, AnyDamagedHeaderByteFailsTheOpen) {
  { Make("f.bag"); }
  const auto pristine = ReadFileBytes(Path("f.bag"));
  for (int i = 0; i < 20; ++i) {
    auto damaged = pristine;
    damaged[i] ^= 0x01;
    bagtest::WriteFileBytes(Path("f.bag"), damaged);
    BagFileCRC engine(Path("f.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, false, false, nullptr);
    EXPECT_EQ(engine.Open(), BagFileCRC::kBadChecksum) << "byte " << i;
    auto bag = Make("f.bag");
    EXPECT_FALSE(bag->IsOpen()) << "byte " << i;
    EXPECT_FALSE(Put(*bag, 1, "x")) << "byte " << i;
    EXPECT_EQ(ReadFileBytes(Path("f.bag")), damaged) << "a damaged file is left untouched";
  }
}

TEST_F(BagFileTest, DamagedEntryOrDataIsNeverReadAsGood) {
  {
    auto bag = Make("f.bag");
    ASSERT_TRUE(Put(*bag, 1, "first"));
    ASSERT_TRUE(Put(*bag, 2, "second record"));
    ASSERT_TRUE(Put(*bag, 3, "third"));
  }
  auto slots = ParseBag(Path("f.bag")).slots;
  bagtest::FlipByte(Path("f.bag"), slots[1].offset + 4);      // data of key 2
  bagtest::FlipByte(Path("f.bag"), slots[2].fileOffset + 8);  // length field of key 3's entry
  BagFileCRC engine(Path("f.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, false, true, nullptr);
  char buffer[64];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(engine.Read(2, buffer, &length), BagFileCRC::kBadChecksum);
  EXPECT_EQ(length, 13u);
  engine.ForceClose();

  auto bag = Make("f.bag");
  EXPECT_EQ(Get(*bag, 1), "first");
  EXPECT_EQ(Get(*bag, 2), "<failed>");
  EXPECT_EQ(Get(*bag, 3), "<absent>");  // its entry no longer verifies: unreachable
  EXPECT_FALSE(bag->Exists(3));
  // A walk hands out only records that verify.
  std::vector<uint32_t> visited;
  ASSERT_TRUE(
      bag->ForEach([](void* ctx, uint32_t key, const void*,
                      uint32_t) { static_cast<std::vector<uint32_t>*>(ctx)->push_back(key); },
                   &visited, 0, bag::kMaxKey));
  EXPECT_EQ(visited, std::vector<uint32_t>{1});
  // An entry whose checksum holds but whose data would lie far past the end of the file.
  bag.reset();
  auto bytes = ReadFileBytes(Path("f.bag"));
  const uint64_t e = ParseBag(Path("f.bag")).slots[5].fileOffset;
  for (const auto& [at, v] : std::vector<std::pair<int, uint32_t>>{
           {0, 4},
           {4, 1000000000},
           {8, 3000000000u},
           {16, bagtest::OracleCrcOfInts({4, 1000000000, 3000000000u})}}) {
    bagtest::PutU32(bytes, e + at, v);
  }
  bagtest::WriteFileBytes(Path("f.bag"), bytes);
  bag = Make("f.bag");
  EXPECT_EQ(bag->GetLength(4), 0xFFFFFFFFu);
  EXPECT_EQ(Get(*bag, 4), "<absent>");
  EXPECT_EQ(Get(*bag, 1), "first");
  // The store stays usable, and key 3 can be written anew.
  ASSERT_TRUE(Put(*bag, 3, "third again"));
  EXPECT_EQ(Get(*bag, 3), "third again");
  EXPECT_EQ(ParseBag(Path("f.bag")).records.at(3), "third again");
}

TEST_F(BagFileTest, ReadsAndSizeQueries) {
  auto bag = Make("f.bag");
  ASSERT_TRUE(Put(*bag, 5, "12345"));
  ASSERT_TRUE(Put(*bag, 6, ""));
  uint32_t length = 99;
  EXPECT_TRUE(bag->Read(5, nullptr, &length));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(bag->GetLength(5), 5u);
  length = 99;
  EXPECT_FALSE(bag->Read(7, nullptr, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(bag->GetLength(7), 0xFFFFFFFFu);
  EXPECT_EQ(Get(*bag, 6), "");
  EXPECT_EQ(bag->GetLength(6), 0u);
  // Too short a buffer cannot be verified: nothing is read, the stored length comes back.
  char small[3] = {'-', '-', '-'};
  length = sizeof small;
  EXPECT_FALSE(bag->Read(5, small, &length));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::string(small, 3), "---");
  // A longer buffer is fine.
  char big[16] = {};
  length = sizeof big;
  EXPECT_TRUE(bag->Read(5, big, &length));
  EXPECT_EQ(std::string(big, length), "12345");
}

TEST_F(BagFileTest, ListDeleteAndClear) {
  auto bag = Make("f.bag");
  for (uint32_t k : {10u, 0u, 0xFFFFFFFEu, 20u, 30u}) ASSERT_TRUE(Put(*bag, k, "v"));
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, 0xFFFFFFFE), 5u);
  uint32_t keys[2] = {};
  EXPECT_EQ(bag->ListKeys(keys, 2, 10, 30), 3u);
  EXPECT_EQ(keys[0], 10u);  // directory order
  EXPECT_EQ(keys[1], 20u);
  EXPECT_TRUE(bag->Delete(20));
  EXPECT_FALSE(bag->Delete(20));
  const uint32_t doomed[] = {0, 30, 999};
  EXPECT_TRUE(bag->DeleteKeys(doomed, 3));
  uint32_t left[8];
  ASSERT_EQ(bag->ListKeys(left, 8, 0, 0xFFFFFFFE), 2u);
  EXPECT_EQ(left[0], 10u);
  EXPECT_EQ(left[1], 0xFFFFFFFEu);
  std::vector<std::pair<uint32_t, std::string>> seen;
  ASSERT_TRUE(bag->ForEach(
      [](void* ctx, uint32_t key, const void* data, uint32_t length) {
        static_cast<decltype(seen)*>(ctx)->emplace_back(
            key, std::string(static_cast<const char*>(data), length));
      },
      &seen, 0, 100));
  EXPECT_EQ(seen, (decltype(seen){{10, "v"}}));

  for (uint32_t k = 100; k < 150; ++k) ASSERT_TRUE(Put(*bag, k, std::string(k, 'c')));
  ASSERT_TRUE(bag->Clear());
  EXPECT_EQ(std::filesystem::file_size(Path("f.bag")), 20u + 4 + 24 * 20);
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, 0xFFFFFFFE), 0u);
  EXPECT_TRUE(ParseBag(Path("f.bag")).headerOk);
  ASSERT_TRUE(Put(*bag, 1, "after clear"));
  EXPECT_EQ(Get(*bag, 1), "after clear");
}

TEST_F(BagFileTest, OpenReferencesAndLazyStores) {
  // A store built without opening touches nothing until an operation runs.
  auto lazy = Make("lazy.bag", false);
  EXPECT_FALSE(Exists("lazy.bag"));
  EXPECT_FALSE(lazy->IsOpen());
  ASSERT_TRUE(Put(*lazy, 1, "one"));
  EXPECT_FALSE(lazy->IsOpen());  // each operation opens and closes
  EXPECT_EQ(Get(*lazy, 1), "one");

  auto bag = Make("f.bag");
  EXPECT_TRUE(bag->IsOpen());
  EXPECT_TRUE(bag->Open());
  EXPECT_TRUE(bag->Close());
  EXPECT_TRUE(bag->IsOpen());  // the reference taken at construction is still held
  EXPECT_TRUE(bag->Close());
  EXPECT_FALSE(bag->IsOpen());
  EXPECT_FALSE(bag->Close());
  EXPECT_TRUE(Put(*bag, 2, "reopens by itself"));
  EXPECT_EQ(Get(*bag, 2), "reopens by itself");
}

TEST_F(BagFileTest, ReadOnlyStoreIsCreatedButNeverWritten) {
  auto bag = Make("ro.bag", true, 0, /*readOnly=*/true);
  EXPECT_TRUE(bag->IsOpen());
  EXPECT_EQ(std::filesystem::file_size(Path("ro.bag")), 504u);
  EXPECT_FALSE(Put(*bag, 1, "x"));
  EXPECT_FALSE(bag->Clear());
  EXPECT_EQ(std::filesystem::file_size(Path("ro.bag")), 504u);
}

TEST_F(BagFileTest, PrefixAreaAndMaximumSize) {
  auto bag = Make("p.bag", true, /*base=*/16, false, /*maxSize=*/700);
  EXPECT_EQ(ParseBag(Path("p.bag"), 16).firstBlock, 36u);
  EXPECT_TRUE(ParseBag(Path("p.bag"), 16).headerOk);
  EXPECT_TRUE(bag->WriteRaw("0123456789abcdef", 16, 0));
  EXPECT_FALSE(bag->WriteRaw("x", 1, 16));
  EXPECT_FALSE(bag->WriteRaw("xx", 2, 15));
  char raw[6] = {};
  EXPECT_TRUE(bag->ReadRaw(raw, 6, 10));
  EXPECT_EQ(std::string(raw, 6), "abcdef");
  EXPECT_FALSE(bag->ReadRaw(raw, 1, 16));
  EXPECT_FALSE(bag->ReadRaw(raw, 2, 0xFFFFFFFF));  // no wrap-around past the prefix
  // 520 bytes of store: 180 more fit, 181 do not.
  EXPECT_FALSE(Put(*bag, 1, std::string(181, 'x')));
  EXPECT_TRUE(Put(*bag, 2, std::string(180, 'y')));
  EXPECT_EQ(Get(*bag, 2), std::string(180, 'y'));
  bag = Make("p.bag", true, 16);
  EXPECT_EQ(Get(*bag, 2), std::string(180, 'y'));
}

TEST_F(BagFileTest, FileCutShortDuringCreationIsSetUpAfresh) {
  { Make("f.bag"); }
  const auto fresh = ReadFileBytes(Path("f.bag"));
  for (size_t kept : {0u, 7u, 20u}) {
    bagtest::WriteFileBytes(Path("f.bag"),
                            std::vector<uint8_t>(fresh.begin(), fresh.begin() + kept));
    auto bag = Make("f.bag");
    EXPECT_TRUE(bag->IsOpen()) << kept;
    EXPECT_TRUE(Put(*bag, 1, "works")) << kept;
    EXPECT_EQ(ParseBag(Path("f.bag")).records.at(1), "works");
  }
  // Once a directory block is there, a short file is damage and is left alone.
  bagtest::WriteFileBytes(Path("f.bag"), std::vector<uint8_t>(fresh.begin(), fresh.begin() + 300));
  EXPECT_FALSE(Make("f.bag")->IsOpen());
  EXPECT_EQ(ReadFileBytes(Path("f.bag")).size(), 300u);
}

// A chain that comes back to an earlier block ends there: every block is read once, the
// records are all there, and the file is damage that nothing writes over.
TEST_F(BagFileTest, LoopingDirectoryChainEndsWithoutHanging) {
  {
    auto bag = Make("f.bag");
    for (uint32_t k = 0; k < 41; ++k) ASSERT_TRUE(Put(*bag, k, "v"));
  }
  const auto parsed = ParseBag(Path("f.bag"));
  ASSERT_EQ(parsed.blockOffsets.size(), 3u);
  auto bytes = ReadFileBytes(Path("f.bag"));
  bagtest::PutU32(bytes, parsed.blockOffsets[2], parsed.blockOffsets[1]);
  bagtest::WriteFileBytes(Path("f.bag"), bytes);
  {
    auto bag = Make("f.bag", true, 0, true);
    ASSERT_TRUE(bag->IsOpen());
    EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 41u);
    for (uint32_t k = 0; k < 41; ++k) EXPECT_EQ(Get(*bag, k), "v") << k;
  }
  EXPECT_EQ(ReadFileBytes(Path("f.bag")), bytes);
  BagFileCRC engine(Path("f.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, true, false, nullptr);
  EXPECT_EQ(engine.VerifyAll(), BagFileCRC::kBadChecksum);
}

TEST_F(BagFileTest, SecondWriterIsKeptOutAcrossProcesses) {
  auto bag = Make("f.bag");
  ASSERT_TRUE(Put(*bag, 1, "held"));
  // Another object in this process is a second writer too.
  EXPECT_FALSE(Make("f.bag")->IsOpen());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    BagFile other(Path("f.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
    const char v[] = "intruder";
    _exit(other.IsOpen() || other.Write(1, v, sizeof v) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Get(*bag, 1), "held");
  EXPECT_EQ(ParseBag(Path("f.bag")).records.at(1), "held");
  // Once the holder is gone, a new writer gets in.
  bag.reset();
  EXPECT_TRUE(Make("f.bag")->IsOpen());
}

TEST_F(BagFileTest, TwoThreadsKeepEveryRecord) {
  auto bag = Make("f.bag");
  auto writer = [&](uint32_t first) {
    for (uint32_t i = 0; i < 300; ++i) {
      const uint32_t key = first + i % 60;
      const std::string value = std::to_string(key) + ":" + std::string(i % 37, 'q');
      EXPECT_TRUE(Put(*bag, key, value));
    }
  };
  std::thread a(writer, 1000), b(writer, 2000);
  a.join();
  b.join();
  bag = Make("f.bag");
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, 0xFFFFFFFE), 120u);
  for (uint32_t first : {1000u, 2000u}) {
    for (uint32_t i = 240; i < 300; ++i) {
      const uint32_t key = first + i % 60;
      EXPECT_EQ(Get(*bag, key), std::to_string(key) + ":" + std::string(i % 37, 'q'));
    }
  }
  EXPECT_EQ(ParseBag(Path("f.bag")).records.size(), 120u);
}

TEST_F(BagFileTest, GeneratedKeysAreDistinctAndAvoidReservedOnes) {
  auto bag = Make("f.bag");
  std::set<uint32_t> keys;
  for (int i = 0; i < 50; ++i) {
    const std::string value = "record " + std::to_string(i);
    const uint32_t key = bag->AddRecord(value.data(), static_cast<uint32_t>(value.size()));
    ASSERT_NE(key, 0xFFFFFFFFu);
    EXPECT_NE(key, 0u);
    EXPECT_TRUE(keys.insert(key).second);
    EXPECT_EQ(Get(*bag, key), value);
  }
}

// ---- generated keys under a tick count of the test's choosing ----

TEST_F(BagFileTest, GeneratedKeyStepsDownPastTakenAndReservedKeys) {
  bagtest::FixedTick tick;
  // The process-wide counter that is added to the tick is learned from a probe store: with
  // the tick at kProbeTick an empty store hands out kProbeTick + counter.
  constexpr uint32_t kProbeTick = 0x1000;
  auto probe = Make("probe.bag");
  auto counter = [&] {
    tick.Set(kProbeTick);
    return probe->AddRecord("p", 1) - kProbeTick;
  };
  const struct {
    const char* name;
    uint32_t start;  // tick + counter
    std::vector<uint32_t> taken;
    uint32_t expected;
    uint32_t steps;
  } cases[] = {
      {"free key is used as it is", 0x50000000, {}, 0x50000000, 0},
      {"one step down wraps past zero", 0x50000000, {0x50000000}, 0xD9254127, 1},
      {"further down by the same step", 0x80000000, {0x80000000, 0x09254127}, 0x924A824E, 2},
      {"just above zero", 0x10, {0x10}, 0x89254137, 1},
      {"never the empty-entry key", 0xFFFFFFFF, {}, 0x89254126, 1},
      {"never zero", 0, {}, 0x89254127, 1},
      {"a step that lands on zero steps again", 0x76DABED9, {0x76DABED9}, 0x89254127, 2},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bag = Make("keys" + std::to_string(index++) + ".bag");
    for (uint32_t key : c.taken) ASSERT_TRUE(Put(*bag, key, "taken"));
    const uint32_t before = counter();
    tick.Set(c.start - (before + 1));
    const uint32_t key = bag->AddRecord("added", 5);
    EXPECT_EQ(key, c.expected);
    EXPECT_EQ(Get(*bag, key), "added");
    for (uint32_t taken : c.taken) EXPECT_EQ(Get(*bag, taken), "taken");
    // Each step down uses up one more value of the counter.
    EXPECT_EQ(counter(), before + 2 + c.steps);
  }
}

// ---- deferred flushing ----

TEST_F(BagFileTest, DeferredFlushingFlushesOnceWhenTurnedBackOn) {
  auto fileFlushes = [] { return plat::GetFlushCounts().files; };
  for (const bool mirrored : {false, true}) {
    for (const bool openNow : {true, false}) {
      SCOPED_TRACE(std::string(mirrored ? "mirrored" : "single") +
                   (openNow ? ", kept open" : ", opened per operation"));
      SetMirroring(mirrored);
      const std::string name =
          std::string("flush") + (mirrored ? "m" : "s") + (openNow ? "o" : "l") + ".bag";
      auto bag = Make(name, openNow, /*base=*/8);
      const uint64_t copies = mirrored ? 2 : 1;
      ASSERT_TRUE(Put(*bag, 1, "first"));  // creates the files of a lazy store

      uint64_t before = fileFlushes();
      ASSERT_TRUE(Put(*bag, 2, "flushed at once"));
      EXPECT_EQ(fileFlushes(), before + copies);  // a new key goes to each copy

      bag->SetFlushMode(false);
      before = fileFlushes();
      ASSERT_TRUE(Put(*bag, 3, "three"));
      ASSERT_TRUE(Put(*bag, 3, "three again"));
      ASSERT_TRUE(bag->Delete(2));
      const uint32_t list[] = {1};
      ASSERT_TRUE(bag->DeleteKeys(list, 1));
      ASSERT_TRUE(bag->WriteRaw("prefix", 6, 0));
      const uint32_t added = bag->AddRecord("added", 5);
      ASSERT_NE(added, bag::kNoKey);
      EXPECT_EQ(fileFlushes(), before) << "a deferred change was flushed";

      bag->SetFlushMode(true);
      EXPECT_EQ(fileFlushes(), before + copies);
      EXPECT_EQ(Get(*bag, 3), "three again");
      EXPECT_EQ(Get(*bag, added), "added");
      EXPECT_EQ(ParseBag(Path(name), 8).records,
                (std::map<uint32_t, std::string>{{3, "three again"}, {added, "added"}}));

      // Flushing stays on for later changes.
      before = fileFlushes();
      ASSERT_TRUE(bag->Delete(3));
      EXPECT_EQ(fileFlushes(), before + copies);

      bag->SetFlushMode(false);
      before = fileFlushes();
      ASSERT_TRUE(bag->Clear());
      EXPECT_EQ(fileFlushes(), before);
      bag->SetFlushMode(true);
      EXPECT_EQ(fileFlushes(), before + copies);
    }
  }
}

}  // namespace
