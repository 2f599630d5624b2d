// An independent walk over a bag file's bytes for operators: every header field, directory
// block and entry with its state and whether its checksums verify. Reads with full sharing
// and changes nothing, so it works on a store that a running program holds open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BagInspection {
  struct Entry {
    uint64_t at;  // file offset of the entry
    uint32_t key, offset, length, dataCrc, entryCrc, sequence;
    bool entryOk;
    bool dataOk;  // records only
    bool IsRecord() const { return key != 0xFFFFFFFF; }
    bool IsFree() const { return key == 0xFFFFFFFF && offset != 0; }
  };
  struct Block {
    uint32_t offset;
    uint32_t next;
    std::vector<Entry> entries;
  };

  bool readable = false;  // the file could be opened
  uint64_t fileSize = 0;
  uint32_t base = 0;
  uint32_t magic = 0, marker = 0, entriesPerBlock = 0, firstBlock = 0, headerCrc = 0;
  bool headerOk = false;
  std::vector<Block> blocks;
  // One line per fault found; empty when everything verifies.
  std::vector<std::string> faults;
};

BagInspection InspectBag(const char* path, uint32_t base);
// The same walk over a file whose header may be damaged: the directory is then looked for at
// base + 20 with the given entries per block, as the store creates it, so that the records of
// a copy with a damaged header can still be saved.
BagInspection InspectBagPastHeader(const char* path, uint32_t base, uint32_t entriesPerBlock);
// Writes the whole inspection as text, one line per header, block and entry.
void PrintInspection(const BagInspection& inspection, const char* path, FILE* out);
