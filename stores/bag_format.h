// On-disk layout of bag files (current and older format) and the parameters of the system's
// three stores.
#pragma once

#include <cstdint>

namespace bag {

// All integers in a bag file are 32-bit little-endian.
inline constexpr uint32_t kMarker = 0xFE348912;
inline constexpr uint32_t kOldMarker = 0xFE348911;

// A directory entry with this key holds no record; callers never use it as a key.
inline constexpr uint32_t kNoKey = 0xFFFFFFFF;
inline constexpr uint32_t kMaxKey = 0xFFFFFFFE;

// Header at base: magic, marker, N, first-block offset, header checksum.
inline constexpr uint32_t kHeaderSize = 20;
inline constexpr uint32_t kHeaderMagic = 0;
inline constexpr uint32_t kHeaderMarker = 4;
inline constexpr uint32_t kHeaderEntries = 8;
inline constexpr uint32_t kHeaderFirstBlock = 12;
inline constexpr uint32_t kHeaderCrc = 16;

// Directory block: next-block offset, then N entries of key, data offset, data length, data
// checksum, entry checksum, sequence number.
inline constexpr uint32_t kBlockNextSize = 4;
inline constexpr uint32_t kEntrySize = 24;
constexpr uint64_t BlockSize(uint32_t entries) {
  return kBlockNextSize + uint64_t{kEntrySize} * entries;
}

// The entry checksum of an empty slot (key kNoKey, offset 0, length 0).
inline constexpr uint32_t kEmptySlotEntryCrc = 0x842A3990;

// Older format: 16-byte header (magic, marker, N, first block), entries of key, offset, length.
inline constexpr uint32_t kOldHeaderSize = 16;
inline constexpr uint32_t kOldEntrySize = 12;
constexpr uint64_t OldBlockSize(uint32_t entries) {
  return kBlockNextSize + uint64_t{kOldEntrySize} * entries;
}

// No size limit.
inline constexpr uint32_t kUnlimited = 0xFFFFFFFF;

// Entries per directory block that a file may declare: more would make a single block larger
// than any file this format can address.
inline constexpr uint32_t kMaxEntriesPerBlock = (0xFFFFFFFFu - kBlockNextSize) / kEntrySize;

struct StoreParams {
  const char* fileName;
  uint32_t magic;
  uint32_t entriesPerBlock;
  uint32_t maxSize;
  bool readOnly;
  bool openNow;
};

inline constexpr StoreParams kNetdrvrStore{"netdrvr.ini", 0x43261844, 20, kUnlimited, false, true};
// Magic bytes 53 76 43 69 in file order.
inline constexpr StoreParams kSvcmgrStore{"svcmgr.ini", 0x69437653, 20, kUnlimited, true, true};
inline constexpr StoreParams kDcfgmgrStore{"dcfgmgr.dat", 0x9F42ED28, 20, kUnlimited, false, false};
inline constexpr StoreParams kStores[] = {kNetdrvrStore, kSvcmgrStore, kDcfgmgrStore};

// Names of the files kept beside a store, appended to its path.
inline constexpr char kMirrorSuffix[] = ".ha";
inline constexpr char kCorruptSuffix[] = ".corrupt";
inline constexpr char kRebuildSuffix[] = ".rebuild";
inline constexpr char kBackupSuffix[] = ".backup";
inline constexpr char kNewSuffix[] = ".new";
inline constexpr char kBackSuffix[] = ".back";

}  // namespace bag
