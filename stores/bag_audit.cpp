// The operator's view of a bag file, built from the raw bytes without the engine, so that
// damage the engine would silently drop is shown too.
#include "stores/bag_audit.h"
#include "platform/byte_order.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "platform/file.h"
#include "stores/bag_format.h"
#include "stores/bag_layout.h"
#include "stores/crc32.h"

namespace {

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Renders into a 256-byte line: vsnprintf cuts longer text to 255 characters plus the terminator,
// so an overlong fault line is shortened, not overrun.
std::string Format(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

// Resets the one shared Crc32 first, so the same object serves the header and every entry; values
// are fed in list order, so the order given decides the checksum.
uint32_t CrcOfInts(Crc32& crc, std::initializer_list<uint32_t> values) {
  crc.Reset();
  for (uint32_t v : values) crc.FeedU32(v);
  return crc.Value();
}

}  // namespace

namespace {

// With `assumedEntries` set, a header that fails its checksum is read past: the directory is
// looked for where the store puts it, with the store's own entries per block.
BagInspection Inspect(const char* path, uint32_t base, uint32_t assumedEntries) {
  BagInspection r;
  r.base = base;
  plat::File file;
  if (!file.Open(path, plat::FileAccess::kRead, plat::FileShare::kReadWrite,
                 plat::FileCreate::kOpenExisting)) {
    r.faults.push_back("cannot open the file");
    return r;
  }
  r.readable = true;
  const int64_t size = file.Size();
  // A failed size query (negative) is treated as an empty file.
  r.fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
  uint8_t header[bag::kHeaderSize];
  // The header is read at base, not at zero, so a bag can sit inside a larger file.
  if (file.ReadAt(header, sizeof header, base) != sizeof header) {
    r.faults.push_back(Format("header: file too short (%" PRIu64 " bytes)", r.fileSize));
    return r;
  }
  Crc32 crc;
  r.magic = plat::LoadLe32(header + bag::kHeaderMagic);
  r.marker = plat::LoadLe32(header + bag::kHeaderMarker);
  r.entriesPerBlock = plat::LoadLe32(header + bag::kHeaderEntries);
  r.firstBlock = plat::LoadLe32(header + bag::kHeaderFirstBlock);
  r.headerCrc = plat::LoadLe32(header + bag::kHeaderCrc);
  // The checksum is fed marker before magic, not in the order the fields were loaded; changing
  // that order makes every header fail.
  r.headerOk = CrcOfInts(crc, {r.marker, r.magic, r.entriesPerBlock, r.firstBlock}) == r.headerCrc;
  if (r.marker == bag::kOldMarker) r.faults.push_back("header: older format, not converted yet");
  if (!r.headerOk) r.faults.push_back("header: checksum mismatch");
  // The fallback applies only when the caller supplied an entry count: the first block is then
  // taken to follow the header directly.
  if (!r.headerOk && assumedEntries) {
    r.entriesPerBlock = assumedEntries;
    r.firstBlock = base + bag::kHeaderSize;
  }
  // Checked before BlockSize sizes the read buffer, so a damaged count cannot request a huge
  // allocation, and zero is refused.
  if (r.entriesPerBlock == 0 || r.entriesPerBlock > bag::kMaxEntriesPerBlock) {
    r.faults.push_back(Format("header: impossible entries per block %u", r.entriesPerBlock));
    return r;
  }
  const uint64_t blockSize = bag::BlockSize(r.entriesPerBlock);
  // The same rules as the engine's: a block, a record or a free extent in a place where it
  // cannot be is damage, whatever its checksums say.
  bag::LayoutCheck layout(base, r.fileSize, blockSize);
  std::vector<uint8_t> raw;
  std::vector<uint8_t> data;
  // Walks the block chain until the layout check refuses a block, a read comes up short, or the
  // next pointer is zero or points at its own block.
  for (uint32_t at = r.firstBlock;;) {
    if (!layout.AcceptBlock(at)) {
      r.faults.push_back(
          Format("directory: %s at %u lies outside the file, over the header or over another block",
                 r.blocks.empty() ? "first block" : "next pointer leads to a block", at));
      break;
    }
    raw.resize(blockSize);
    if (file.ReadAt(raw.data(), blockSize, at) != static_cast<int64_t>(blockSize)) {
      r.faults.push_back(Format("directory: cannot read block at %u", at));
      break;
    }
    // A block starts with its next pointer; kBlockNextSize bytes later come entriesPerBlock
    // entries of kEntrySize bytes each.
    BagInspection::Block block{at, plat::LoadLe32(raw.data()), {}};
    for (uint32_t i = 0; i < r.entriesPerBlock; ++i) {
      const uint8_t* p = raw.data() + bag::kBlockNextSize + bag::kEntrySize * i;
      // The entry's file position is summed in 64 bits, so a block near the 32-bit limit cannot
      // wrap it.
      BagInspection::Entry e{at + bag::kBlockNextSize + uint64_t{bag::kEntrySize} * i,
                             plat::LoadLe32(p),
                             plat::LoadLe32(p + 4),
                             plat::LoadLe32(p + 8),
                             plat::LoadLe32(p + 12),
                             plat::LoadLe32(p + 16),
                             plat::LoadLe32(p + 20),
                             false,
                             false};
      // Only key, offset and length are covered by the entry checksum.
      e.entryOk = CrcOfInts(crc, {e.key, e.offset, e.length}) == e.entryCrc;
      block.entries.push_back(e);
    }
    const uint32_t next = block.next;
    r.blocks.push_back(std::move(block));
    if (next == 0 || next == at) break;
    at = next;
  }

  // Slots mirror blocks and entries index for index; after Judge, each slot's place is read back
  // by those indices.
  std::vector<std::vector<bag::LayoutCheck::Slot>> slots(r.blocks.size());
  for (size_t b = 0; b < r.blocks.size(); ++b) {
    for (const auto& e : r.blocks[b].entries) {
      slots[b].push_back({e.key, e.offset, e.length, e.entryOk});
    }
  }
  const size_t kept = layout.Judge(slots);
  // Judge returns how many leading blocks it keeps; the rest are dropped, and the fault names the
  // first dropped block.
  if (kept < r.blocks.size()) {
    r.faults.push_back(Format("directory: next pointer leads to block at %u, over record data",
                              r.blocks[kept].offset));
    r.blocks.resize(kept);
  }
  for (size_t b = 0; b < r.blocks.size(); ++b) {
    for (size_t i = 0; i < r.blocks[b].entries.size(); ++i) {
      auto& e = r.blocks[b].entries[i];
      const bag::Place place = slots[b][i].place;
      // An entry with a bad checksum is reported once and skipped, since its fields cannot be
      // trusted.
      if (!e.entryOk) {
        r.faults.push_back(
            Format("block %zu entry %zu (key 0x%08X): entry checksum mismatch", b, i, e.key));
        continue;
      }
      // A misplaced entry is marked damaged for printing; only a shared one still has its data
      // checked.
      if (place != bag::Place::kSound) {
        e.entryOk = false;
        r.faults.push_back(Format("block %zu entry %zu (key 0x%08X, offset %u, length %u): %s", b,
                                  i, e.key, e.offset, e.length, bag::PlaceText(place)));
        if (place != bag::Place::kShared) continue;
      }
      if (!e.IsRecord()) continue;
      // Offset and length are summed in 64 bits: offset 0xFFFFFFF0 plus length 0x20 would wrap to
      // 0x10 in 32 bits and pass.
      e.dataOk = uint64_t{e.offset} + e.length <= r.fileSize;
      if (e.dataOk) {
        data.resize(e.length);
        e.dataOk = file.ReadAt(data.data(), e.length, e.offset) == e.length &&
                   crc.Of(data.data(), e.length) == e.dataCrc;
      }
      if (!e.dataOk) {
        r.faults.push_back(
            Format("block %zu entry %zu (key %u): data checksum mismatch", b, i, e.key));
      }
    }
  }
  return r;
}

}  // namespace

// Zero as the assumed count keeps the header's own values even when its checksum fails.
BagInspection InspectBag(const char* path, uint32_t base) {
  return Inspect(path, base, 0);
}

BagInspection InspectBagPastHeader(const char* path, uint32_t base, uint32_t entriesPerBlock) {
  return Inspect(path, base, entriesPerBlock);
}

void PrintInspection(const BagInspection& r, const char* path, FILE* out) {
  std::fprintf(out, "file %s: %" PRIu64 " bytes, base %u\n", path, r.fileSize, r.base);
  // Stops after the file line when the file could not be opened.
  if (!r.readable) return;
  std::fprintf(out,
               "header @%u: magic 0x%08X marker 0x%08X entries %u first-block %u "
               "checksum 0x%08X %s\n",
               r.base, r.magic, r.marker, r.entriesPerBlock, r.firstBlock, r.headerCrc,
               r.headerOk ? "ok" : "BAD");
  for (size_t b = 0; b < r.blocks.size(); ++b) {
    const auto& block = r.blocks[b];
    std::fprintf(out, "block %zu @%u: next %u\n", b, block.offset, block.next);
    for (size_t i = 0; i < block.entries.size(); ++i) {
      const auto& e = block.entries[i];
      std::fprintf(out, "  entry %zu @%" PRIu64 ": ", i, e.at);
      // This covers both bad checksums and misplaced entries, since Inspect clears entryOk for the
      // latter.
      if (!e.entryOk) {
        std::fprintf(out, "DAMAGED key 0x%08X offset %u length %u (entry checksum BAD)\n", e.key,
                     e.offset, e.length);
      } else if (e.IsRecord()) {
        std::fprintf(out, "record key %u (0x%08X) offset %u length %u seq %u data %s\n", e.key,
                     e.key, e.offset, e.length, e.sequence, e.dataOk ? "ok" : "BAD");
      } else if (e.IsFree()) {
        std::fprintf(out, "free offset %u length %u\n", e.offset, e.length);
      } else {
        std::fprintf(out, "empty\n");
      }
    }
  }
  // Faults come last, in the order Inspect found them.
  for (const std::string& fault : r.faults) std::fprintf(out, "fault: %s\n", fault.c_str());
}
