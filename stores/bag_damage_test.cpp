// Damaged and crafted files, each with valid checksums where a forger would put them: a store
// opened on one reads what it can, writes never go over a record, the header or a block, a
// key that listing shows can be read, and the check of the whole file calls it damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "stores/bag_file.h"
#include "stores/bag_file_crc.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"

namespace {

constexpr uint32_t kMagic = bag::kNetdrvrStore.magic;
using bagtest::ParseBag;
using bagtest::PutU32;
using bagtest::U32;

struct DamageCase {
  const char* name;
  // Changes the file's bytes; returns the keys whose records the damage itself takes away.
  std::function<std::set<uint32_t>(std::vector<uint8_t>& bytes, const bagtest::ParsedBag& bag)>
      damage;
};

class BagDamageTest : public bagtest::ScratchDir {};

uint32_t EntryAt(const bagtest::ParsedBag& bag, uint32_t key) {
  for (const auto& s : bag.slots) {
    if (s.key == key) return static_cast<uint32_t>(s.fileOffset);
  }
  return 0;
}

TEST_F(BagDamageTest, DamagedAndCraftedFilesLoseNothingMoreAndAreCalledDamaged) {
  const std::vector<DamageCase> cases = {
      {"next pointer past the end",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         PutU32(b, bag.blockOffsets[0], static_cast<uint32_t>(b.size()) + 1000);
         return std::set<uint32_t>{21, 22, 23, 24, 25};
       }},
      {"next pointer into block 0",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         PutU32(b, bag.blockOffsets[0], bag.blockOffsets[0] + 24);
         return std::set<uint32_t>{21, 22, 23, 24, 25};
       }},
      {"next pointer onto a record's data",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         PutU32(b, bag.blockOffsets[0], bag.slots[0].offset);
         return std::set<uint32_t>{21, 22, 23, 24, 25};
       }},
      {"tail of the file lost",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         // The data of the last two records goes.
         uint32_t cut = 0xFFFFFFFF;
         for (const auto& s : bag.slots) {
           if (s.key == 24 || s.key == 25) cut = std::min(cut, s.offset);
         }
         b.resize(cut);
         return std::set<uint32_t>{24, 25};
       }},
      {"two damaged entries",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         b[EntryAt(bag, 3) + 4] ^= 0x10;
         b[EntryAt(bag, 6) + 8] ^= 0x01;
         return std::set<uint32_t>{3, 6};
       }},
      {"first block at offset 0 under a valid header checksum",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         PutU32(b, 12, 0);
         PutU32(b, 16, bagtest::OracleCrcOfInts({bag.marker, bag.magic, bag.entries, 0}));
         std::set<uint32_t> all;
         for (uint32_t k = 1; k <= 25; ++k) all.insert(k);
         return all;
       }},
      {"free extent over the header with a valid entry checksum",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         const uint32_t at = bag.blockOffsets[1] + 4 + 24 * 10;  // an empty slot
         PutU32(b, at, 0xFFFFFFFF);
         PutU32(b, at + 4, 4);
         PutU32(b, at + 8, 400);
         PutU32(b, at + 16, bagtest::OracleCrcOfInts({0xFFFFFFFF, 4, 400}));
         return std::set<uint32_t>{};
       }},
      {"record placed over a directory block with a valid entry checksum",
       [](std::vector<uint8_t>& b, const bagtest::ParsedBag& bag) {
         const uint32_t at = EntryAt(bag, 9);
         PutU32(b, at + 4, bag.blockOffsets[1]);
         PutU32(b, at + 8, 8);
         PutU32(b, at + 16, bagtest::OracleCrcOfInts({9, bag.blockOffsets[1], 8}));
         return std::set<uint32_t>{9};
       }},
  };
  const std::string path = Path("d.bag");
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    {
      BagFile store(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
      for (uint32_t k = 1; k <= 25; ++k) {
        ASSERT_TRUE(bagtest::Put(store, k, "value " + std::to_string(k) + std::string(k, '.')));
      }
    }
    const auto pristine = bagtest::ReadFileBytes(path);
    const auto parsed = ParseBag(path);
    std::vector<uint8_t> bytes = pristine;
    const std::set<uint32_t> lost = c.damage(bytes, parsed);
    bagtest::WriteFileBytes(path, bytes);
    {
      BagFileCRC engine(path.c_str(), 0, kMagic, 20, bag::kUnlimited, true, false, nullptr);
      EXPECT_NE(engine.VerifyAll(), BagFileCRC::kOk);
    }
    {
      BagFile store(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
      // What listing shows can be read.
      std::vector<uint32_t> keys(store.ListKeys(nullptr, 0, 0, bag::kMaxKey));
      keys.resize(store.ListKeys(keys.data(), static_cast<uint32_t>(keys.size()), 0, bag::kMaxKey));
      for (uint32_t k : keys) {
        EXPECT_EQ(bagtest::Get(store, k), "value " + std::to_string(k) + std::string(k, '.')) << k;
      }
      for (uint32_t k = 1; k <= 25; ++k) {
        if (!lost.count(k)) EXPECT_EQ(bagtest::Get(store, k).substr(0, 6), "value ") << k;
      }
      // Writes of every kind, which may fail but may not go over anything.
      for (uint32_t k = 100; k < 125; ++k) (void)bagtest::Put(store, k, std::string(50, 'n'));
      (void)bagtest::Put(store, 2, std::string(70, 'r'));
      const bool deleted = store.Delete(7);
      if (deleted) {
        // A delete is never undone by a later lookup or reopen.
        BagFile again(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
        EXPECT_EQ(bagtest::Get(again, 7), "<absent>");
      }
    }
    // The header and every record the damage left alone are still on the disk byte for byte.
    const auto after = bagtest::ReadFileBytes(path);
    ASSERT_GE(after.size(), 20u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 20, after.begin()));
    for (const auto& s : parsed.slots) {
      if (s.key == 0xFFFFFFFF || s.key == 2 || s.key == 7 || lost.count(s.key)) continue;
      ASSERT_LE(uint64_t{s.offset} + s.length, after.size()) << s.key;
      EXPECT_TRUE(std::equal(pristine.begin() + s.offset, pristine.begin() + s.offset + s.length,
                             after.begin() + s.offset))
          << "record " << s.key << " was written over";
    }
  }
}

// A file of no more than a header is set up afresh by a writer, but a reader changes nothing.
TEST_F(BagDamageTest, ReaderLeavesAShortFileAsItIs) {
  const std::string path = Path("short.bag");
  bagtest::WriteFileBytes(path, std::vector<uint8_t>(20, 0));
  {
    BagFile reader(path.c_str(), 0, kMagic, 20, bag::kUnlimited, true, true);
    EXPECT_EQ(reader.ListKeys(nullptr, 0, 0, bag::kMaxKey), 0u);
  }
  EXPECT_EQ(bagtest::ReadFileBytes(path), std::vector<uint8_t>(20, 0));
  BagFile writer(path.c_str(), 0, kMagic, 20, bag::kUnlimited, false, true);
  EXPECT_TRUE(bagtest::Put(writer, 1, "fresh"));
}

}  // namespace
