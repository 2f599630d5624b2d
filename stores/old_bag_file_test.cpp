// The older bag-file format written by OldBagFile: exact layout, first-fit reuse, block
// chaining, deletes, clearing, the prefix area, limits, generated keys, and a written file
// converted by BagFile like any old one.
#include "stores/old_bag_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "stores/bag_format.h"
#include "stores/bag_test_support.h"

using bagtest::ReadFileBytes;
using bagtest::U32;

namespace {

constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;

struct OldEntry {
  uint32_t key, offset, length;
  bool operator==(const OldEntry&) const = default;
};

// The file as an outside reader sees it: header fields, every entry in chain order, the block
// offsets, and the records (keys with a nonzero offset).
struct ParsedOld {
  uint32_t magic = 0, marker = 0, entries = 0, firstBlock = 0;
  std::vector<uint32_t> blocks;
  std::vector<OldEntry> slots;
  std::map<uint32_t, std::string> records;
};

ParsedOld ParseOld(const std::string& path, uint32_t base = 0) {
  ParsedOld old;
  const std::vector<uint8_t> b = ReadFileBytes(path);
  if (b.size() < base + 16u) return old;
  old.magic = U32(b, base);
  old.marker = U32(b, base + 4);
  old.entries = U32(b, base + 8);
  old.firstBlock = U32(b, base + 12);
  for (uint32_t at = old.firstBlock; old.blocks.size() < 100;) {
    if (at + 4 + 12ull * old.entries > b.size()) break;
    old.blocks.push_back(at);
    for (uint32_t i = 0; i < old.entries; ++i) {
      const uint64_t e = at + 4 + 12ull * i;
      const OldEntry entry{U32(b, e), U32(b, e + 4), U32(b, e + 8)};
      old.slots.push_back(entry);
      if (entry.key != 0xFFFFFFFF && entry.offset != 0 &&
          uint64_t{entry.offset} + entry.length <= b.size()) {
        old.records[entry.key] =
            std::string(b.begin() + entry.offset, b.begin() + entry.offset + entry.length);
      }
    }
    const uint32_t next = U32(b, at);
    if (next == 0 || next == at) break;
    at = next;
  }
  return old;
}

bool Put(OldBagFile& bag, uint32_t key, const std::string& value) {
  return bag.Write(key, value.data(), static_cast<uint32_t>(value.size()));
}

std::string Get(OldBagFile& bag, uint32_t key) {
  uint32_t length = 0;
  if (!bag.Read(key, nullptr, &length)) return "<absent>";
  std::string value(length, '\0');
  if (!bag.Read(key, value.data(), &length)) return "<failed>";
  return value;
}

constexpr OldEntry kEmpty{0xFFFFFFFF, 0, 0};

class OldBagFileTest : public bagtest::ScratchDir {
 protected:
  std::unique_ptr<OldBagFile> Make(const std::string& name, uint32_t n = 2, uint32_t base = 0,
                                   bool readOnly = false, uint32_t maxSize = bag::kUnlimited) {
    testing::internal::CaptureStdout();  // "oldbag" for every existing file
    auto bag =
        std::make_unique<OldBagFile>(Path(name).c_str(), base, kMagic, n, maxSize, readOnly, true);
    testing::internal::GetCapturedStdout();
    return bag;
  }
};

TEST_F(OldBagFileTest, NewFileHasTheOlderLayout) {
  auto bag = Make("o.bag", 2);
  ASSERT_TRUE(bag->IsOpen());
  const auto bytes = ReadFileBytes(Path("o.bag"));
  EXPECT_EQ(bytes.size(), 16u + 4 + 2 * 12);
  const ParsedOld old = ParseOld(Path("o.bag"));
  EXPECT_EQ(old.magic, kMagic);
  EXPECT_EQ(old.marker, 0xFE348911u);
  EXPECT_EQ(old.entries, 2u);
  EXPECT_EQ(old.firstBlock, 16u);
  EXPECT_EQ(U32(bytes, 16), 0u);  // no next block
  EXPECT_EQ(old.slots, (std::vector<OldEntry>{kEmpty, kEmpty}));
  // A read-only store reads what exists and never creates a file.
  EXPECT_FALSE(Make("missing.bag", 2, 0, /*readOnly=*/true)->IsOpen());
  EXPECT_FALSE(Exists("missing.bag"));
}

TEST_F(OldBagFileTest, RecordsArePlacedFirstFitAndChainBlocks) {
  auto bag = Make("o.bag", 2);
  constexpr uint32_t kData = 44;  // the first byte after header and first block
  ASSERT_TRUE(Put(*bag, 1, "aaaa"));
  EXPECT_EQ(ParseOld(Path("o.bag")).slots, (std::vector<OldEntry>{{1, kData, 4}, kEmpty}));
  // A shorter new version takes the front of the old space; the rest stays free.
  ASSERT_TRUE(Put(*bag, 1, "bb"));
  EXPECT_EQ(ParseOld(Path("o.bag")).slots,
            (std::vector<OldEntry>{{0xFFFFFFFF, kData + 2, 2}, {1, kData, 2}}));
  // A longer one goes to the end of the file and frees its old space. Both slots of the first
  // block are free extents then, so its entry goes into a second block, placed after the data.
  constexpr OldEntry kFree46{0xFFFFFFFF, kData + 2, 2};
  constexpr OldEntry kFree44{0xFFFFFFFF, kData, 2};
  ASSERT_TRUE(Put(*bag, 1, "cccccc"));
  ParsedOld old = ParseOld(Path("o.bag"));
  EXPECT_EQ(old.blocks, (std::vector<uint32_t>{16, 54}));
  EXPECT_EQ(old.slots, (std::vector<OldEntry>{kFree46, kFree44, {1, 48, 6}, kEmpty}));
  ASSERT_TRUE(Put(*bag, 2, "two"));
  // One byte fits the first free extent that is large enough; the chain grows by a third block.
  ASSERT_TRUE(Put(*bag, 3, "x"));
  old = ParseOld(Path("o.bag"));
  EXPECT_EQ(old.blocks, (std::vector<uint32_t>{16, 54, 85}));
  EXPECT_EQ(
      old.slots,
      (std::vector<OldEntry>{
          {0xFFFFFFFF, kData + 3, 1}, kFree44, {1, 48, 6}, {2, 82, 3}, {3, kData + 2, 1}, kEmpty}));
  EXPECT_EQ(old.records, (std::map<uint32_t, std::string>{{1, "cccccc"}, {2, "two"}, {3, "x"}}));
  EXPECT_EQ(std::filesystem::file_size(Path("o.bag")), 85u + 28);
  // A fresh reader (the conversion's) sees the same.
  bag.reset();
  bag = Make("o.bag", 20, 0, /*readOnly=*/true);
  ASSERT_TRUE(bag->IsOpen());
  EXPECT_EQ(Get(*bag, 1), "cccccc");
  EXPECT_EQ(Get(*bag, 2), "two");
  EXPECT_EQ(Get(*bag, 3), "x");
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 3u);
}

TEST_F(OldBagFileTest, DeleteFreesTheSpaceAndClearDropsEverything) {
  auto bag = Make("o.bag", 2);
  ASSERT_TRUE(Put(*bag, 1, "one"));
  ASSERT_TRUE(Put(*bag, 2, "two"));
  ASSERT_TRUE(Put(*bag, 3, "three"));
  EXPECT_TRUE(bag->Delete(2));
  EXPECT_FALSE(bag->Delete(2));
  EXPECT_FALSE(bag->Delete(0xFFFFFFFF));  // the empty-entry key is no record
  ParsedOld old = ParseOld(Path("o.bag"));
  EXPECT_EQ(old.slots[1], (OldEntry{0xFFFFFFFF, 47, 3}));  // space kept as a free extent
  EXPECT_EQ(old.records, (std::map<uint32_t, std::string>{{1, "one"}, {3, "three"}}));
  EXPECT_EQ(Get(*bag, 2), "<absent>");
  // The freed space is used up whole, so its entry becomes the slot of the new record.
  ASSERT_TRUE(Put(*bag, 4, "for"));
  EXPECT_EQ(ParseOld(Path("o.bag")).slots[1], (OldEntry{4, 47, 3}));
  EXPECT_EQ(Get(*bag, 4), "for");

  ASSERT_TRUE(bag->Clear());
  EXPECT_EQ(std::filesystem::file_size(Path("o.bag")), 16u + 4 + 2 * 12);
  old = ParseOld(Path("o.bag"));
  EXPECT_EQ(old.slots, (std::vector<OldEntry>{kEmpty, kEmpty}));
  EXPECT_EQ(bag->ListKeys(nullptr, 0, 0, bag::kMaxKey), 0u);
  ASSERT_TRUE(Put(*bag, 5, "after"));
  EXPECT_EQ(Get(*bag, 5), "after");
}

TEST_F(OldBagFileTest, PrefixLimitsAndReadOnlyStores) {
  auto bag = Make("p.bag", 2, /*base=*/8, false, /*maxSize=*/70);
  ASSERT_TRUE(bag->IsOpen());
  EXPECT_EQ(ParseOld(Path("p.bag"), 8).firstBlock, 24u);
  EXPECT_TRUE(bag->WriteRaw("prefix!!", 8, 0));
  EXPECT_FALSE(bag->WriteRaw("x", 1, 8));
  EXPECT_FALSE(bag->WriteRaw("xx", 2, 7));
  char raw[4] = {};
  EXPECT_TRUE(bag->ReadRaw(raw, 4, 2));
  EXPECT_EQ(std::string(raw, 4), "efix");
  EXPECT_FALSE(bag->ReadRaw(raw, 2, 0xFFFFFFFF));  // no wrap-around past the prefix
  // 52 bytes of store: 18 more fit, 19 do not.
  EXPECT_FALSE(Put(*bag, 1, std::string(19, 'x')));
  EXPECT_TRUE(Put(*bag, 2, std::string(18, 'y')));
  EXPECT_EQ(Get(*bag, 2), std::string(18, 'y'));
  EXPECT_FALSE(bag->Write(0xFFFFFFFF, "z", 1));  // would read back as an empty entry

  bag.reset();
  const auto before = ReadFileBytes(Path("p.bag"));
  auto ro = Make("p.bag", 2, 8, /*readOnly=*/true);
  ASSERT_TRUE(ro->IsOpen());
  EXPECT_EQ(Get(*ro, 2), std::string(18, 'y'));
  EXPECT_TRUE(ro->ReadRaw(raw, 4, 0));
  EXPECT_FALSE(Put(*ro, 3, "no"));
  EXPECT_FALSE(ro->Delete(2));
  EXPECT_FALSE(ro->Clear());
  EXPECT_FALSE(ro->WriteRaw("x", 1, 0));
  EXPECT_EQ(ro->AddRecord("no", 2), 0xFFFFFFFFu);
  EXPECT_EQ(ReadFileBytes(Path("p.bag")), before);
}

TEST_F(OldBagFileTest, GeneratedKeysStepDownPastTakenOnes) {
  bagtest::FixedTick tick;
  auto bag = Make("o.bag", 2);
  // Learn the process-wide counter from one key on a free tick.
  tick.Set(0x40000000);
  const uint32_t first = bag->AddRecord("first", 5);
  ASSERT_NE(first, 0xFFFFFFFFu);
  const uint32_t counter = first - 0x40000000 + 1;
  // The next key would be 0x10, which is taken: one step down, wrapping below zero.
  ASSERT_TRUE(Put(*bag, 0x10, "taken"));
  tick.Set(0x10 - counter);
  EXPECT_EQ(bag->AddRecord("second", 6), 0x89254137u);
  EXPECT_EQ(Get(*bag, 0x89254137), "second");
  EXPECT_EQ(Get(*bag, 0x10), "taken");
}

TEST_F(OldBagFileTest, WrittenFileIsConvertedByTheStore) {
  {
    auto old = Make("c.bag", 2);
    ASSERT_TRUE(Put(*old, 1, "one"));
    ASSERT_TRUE(Put(*old, 2, "two"));
    ASSERT_TRUE(Put(*old, 2, "two, rewritten"));
    ASSERT_TRUE(Put(*old, 3, "gone"));
    ASSERT_TRUE(old->Delete(3));
    ASSERT_TRUE(Put(*old, 0xFFFFFFFE, std::string(1000, 'z')));
  }
  testing::internal::CaptureStdout();
  BagFile store(Path("c.bag").c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "oldbag\n");
  EXPECT_EQ(bagtest::ParseBag(Path("c.bag")).records,
            (std::map<uint32_t, std::string>{
                {1, "one"}, {2, "two, rewritten"}, {0xFFFFFFFE, std::string(1000, 'z')}}));
}

}  // namespace
