// Test support for the stores: a scratch directory per test, an independent reader of bag
// files (its checksums computed through zlib, not through our Crc32), file byte helpers and a
// tick count of the test's choosing for generated keys.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "stores/bag_file.h"
#include "stores/generated_key.h"

namespace bagtest {

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline void FlipByte(const std::string& path, uint64_t offset, uint8_t mask = 0x5A) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= mask;
  WriteFileBytes(path, bytes);
}

inline uint32_t U32(const std::vector<uint8_t>& b, uint64_t at) {
  return uint32_t{b.at(at)} | uint32_t{b.at(at + 1)} << 8 | uint32_t{b.at(at + 2)} << 16 |
         uint32_t{b.at(at + 3)} << 24;
}

inline void PutU32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// The store's checksum through zlib: with a register that starts at 0 and no final inversion,
// crc(d) = zlib(d) XOR zlib(zeros of the same length).
inline uint32_t OracleCrc(const uint8_t* data, size_t n) {
  std::vector<uint8_t> zeros(n, 0);
  const uInt len = static_cast<uInt>(n);
  return static_cast<uint32_t>(crc32(0, data, len) ^ crc32(0, zeros.data(), len));
}

inline uint32_t OracleCrcOfInts(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> bytes;
  for (uint32_t v : values) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  }
  return OracleCrc(bytes.data(), bytes.size());
}

struct ParsedEntry {
  uint64_t fileOffset;  // where the entry lies in the file
  uint32_t key, offset, length, dataCrc, entryCrc, sequence;
  bool entryOk;
  bool dataOk;  // record entries only
};

struct ParsedBag {
  bool headerOk = false;
  uint32_t magic = 0, marker = 0, entries = 0, firstBlock = 0;
  std::vector<uint32_t> blockOffsets;
  std::vector<uint32_t> nextPointers;
  std::vector<ParsedEntry> slots;
  std::map<uint32_t, std::string> records;  // verified records only
};

// Reads a whole bag file the way an outside tool would, trusting nothing.
inline ParsedBag ParseBag(const std::string& path, uint32_t base = 0) {
  ParsedBag bag;
  const std::vector<uint8_t> b = ReadFileBytes(path);
  if (b.size() < base + 20u) return bag;
  bag.magic = U32(b, base);
  bag.marker = U32(b, base + 4);
  bag.entries = U32(b, base + 8);
  bag.firstBlock = U32(b, base + 12);
  bag.headerOk =
      OracleCrcOfInts({bag.marker, bag.magic, bag.entries, bag.firstBlock}) == U32(b, base + 16);
  const uint64_t blockSize = 4 + 24ull * bag.entries;
  for (uint32_t at = bag.firstBlock; bag.blockOffsets.size() < 1000;) {
    if (at + blockSize > b.size()) break;
    bag.blockOffsets.push_back(at);
    const uint32_t next = U32(b, at);
    bag.nextPointers.push_back(next);
    for (uint32_t i = 0; i < bag.entries; ++i) {
      const uint64_t e = at + 4 + 24ull * i;
      ParsedEntry p{e,
                    U32(b, e),
                    U32(b, e + 4),
                    U32(b, e + 8),
                    U32(b, e + 12),
                    U32(b, e + 16),
                    U32(b, e + 20),
                    false,
                    false};
      p.entryOk = OracleCrcOfInts({p.key, p.offset, p.length}) == p.entryCrc;
      if (p.key != 0xFFFFFFFF && uint64_t{p.offset} + p.length <= b.size()) {
        p.dataOk = OracleCrc(b.data() + p.offset, p.length) == p.dataCrc;
        if (p.entryOk && p.dataOk) {
          bag.records[p.key] = std::string(b.begin() + p.offset, b.begin() + p.offset + p.length);
        }
      }
      bag.slots.push_back(p);
    }
    if (next == 0 || next == at) break;
    at = next;
  }
  return bag;
}

inline bool Put(BagFile& bag, uint32_t key, const std::string& value) {
  return bag.Write(key, value.data(), static_cast<uint32_t>(value.size()));
}

// The record as the store reports it after a size query, or "<absent>" / "<failed>". A read
// that rebuilt a mirrored store may fall back to an older version of another size: then the
// read is tried once more with the new size, as a careful caller would.
inline std::string Get(BagFile& bag, uint32_t key) {
  uint32_t length = 0;
  if (!bag.Read(key, nullptr, &length)) return "<absent>";
  std::string value(length, '\0');
  if (!bag.Read(key, value.data(), &length)) {
    if (length <= value.size()) return "<failed>";
    value.assign(length, '\0');
    if (!bag.Read(key, value.data(), &length)) return "<failed>";
  }
  value.resize(length);
  return value;
}

struct OldRecord {
  uint32_t key;
  std::string data;
};

// Writes a file of the older format: 16-byte header, blocks of n 12-byte entries, data after.
inline void WriteOldBag(const std::string& path, uint32_t magic, uint32_t n,
                        const std::vector<OldRecord>& records) {
  const uint32_t blocks = static_cast<uint32_t>((records.size() + n - 1) / n);
  const uint32_t blockSize = 4 + 12 * n;
  std::vector<uint8_t> b(16 + blocks * blockSize, 0);
  PutU32(b, 0, magic);
  PutU32(b, 4, 0xFE348911);
  PutU32(b, 8, n);
  PutU32(b, 12, 16);
  for (uint32_t blk = 0; blk < blocks; ++blk) {
    const uint32_t at = 16 + blk * blockSize;
    PutU32(b, at, blk + 1 < blocks ? at + blockSize : 0);
    for (uint32_t i = 0; i < n; ++i) PutU32(b, at + 4 + 12 * i, 0xFFFFFFFF);
  }
  for (size_t r = 0; r < records.size(); ++r) {
    const uint32_t entry = 16 + static_cast<uint32_t>(r / n) * blockSize + 4 + 12 * (r % n);
    PutU32(b, entry, records[r].key);
    PutU32(b, entry + 4, static_cast<uint32_t>(b.size()));
    PutU32(b, entry + 8, static_cast<uint32_t>(records[r].data.size()));
    b.insert(b.end(), records[r].data.begin(), records[r].data.end());
  }
  WriteFileBytes(path, b);
}

// Generated keys start from Tick() while an object of this class lives.
class FixedTick {
 public:
  FixedTick() : previous_(bag::SetTickSource(&Now)) {}
  ~FixedTick() { bag::SetTickSource(previous_); }
  FixedTick(const FixedTick&) = delete;
  FixedTick& operator=(const FixedTick&) = delete;
  static void Set(uint32_t tick) { tick_ = tick; }

 private:
  static uint32_t Now() { return tick_; }
  static inline uint32_t tick_ = 0;
  bag::TickSource previous_;
};

// A fresh scratch directory, removed after the test; the test runs inside its "bin" folder so
// that "../data/QORServer.prop" is the scratch directory's own.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bagtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/data");
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ + "/bin");
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(root_);
  }
  std::string Path(const std::string& name) const { return root_ + "/bin/" + name; }
  void SetMirroring(bool on) {
    std::ofstream(root_ + "/data/QORServer.prop")
        << "HA.enabled=" << (on ? "true" : "false") << "\n";
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  std::string root_;
  std::filesystem::path oldCwd_;
};

}  // namespace bagtest
