// Judging the places of directory blocks, records and free extents in a bag file.
#include "stores/bag_layout.h"

#include "stores/bag_format.h"

#include <algorithm>
#include <iterator>

namespace bag {

const char* PlaceText(Place place) {
  switch (place) {
    case Place::kSound:
      return "sound";
    case Place::kOutside:
      return "lies outside the file's data area";
    case Place::kOverBlock:
      return "lies over a directory block";
    case Place::kOverData:
      return "free extent lies over a record or another free extent";
    case Place::kShared:
      return "shares its bytes with another record";
  }
  return "?";
}

bool LayoutCheck::Ranges::Overlaps(uint64_t begin, uint64_t end) const {
  if (begin >= end) return false;
  auto it = ranges_.lower_bound(end);  // first range that starts at or after our end
  if (it == ranges_.begin()) return false;
  --it;  // the last range that starts before our end
  return it->second > begin;
}

void LayoutCheck::Ranges::Add(uint64_t begin, uint64_t end) {
  if (begin >= end) return;
  // Kept as a union of disjoint ranges, so that Overlaps need only look at one neighbour.
  auto it = ranges_.upper_bound(begin);
  if (it != ranges_.begin() && std::prev(it)->second >= begin) {
    --it;
    begin = it->first;
  }
  while (it != ranges_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = ranges_.erase(it);
  }
  ranges_.emplace(begin, end);
}

LayoutCheck::LayoutCheck(uint32_t base, uint64_t fileSize, uint64_t blockSize)
    : dataStart_(uint64_t{base} + kHeaderSize), fileSize_(fileSize), blockSize_(blockSize) {}

bool LayoutCheck::Inside(uint64_t begin, uint64_t end) const {
  return begin >= dataStart_ && end <= fileSize_ && begin <= end;
}

bool LayoutCheck::AcceptBlock(uint32_t offset) {
  const uint64_t end = uint64_t{offset} + blockSize_;
  if (!Inside(offset, end) || blockRanges_.Overlaps(offset, end)) return false;
  blocks_.push_back(offset);
  blockRanges_.Add(offset, end);
  return true;
}

size_t LayoutCheck::Judge(std::vector<std::vector<Slot>>& blocks) {
  size_t kept = blocks.size() < blocks_.size() ? blocks.size() : blocks_.size();
  // Which blocks are real. A block (after the first) that the record of an earlier block lies
  // over, and whose own entries do not all verify, is record bytes that a damaged pointer
  // leads to: the chain ends before it. One whose entries all verify is a block, and the
  // record is the one in the wrong place.
  Ranges earlier;
  for (size_t b = 0; b < kept; ++b) {
    const uint64_t blockBegin = blocks_[b];
    bool allIntact = true;
    for (const Slot& s : blocks[b]) allIntact = allIntact && s.intact;
    if (b > 0 && !allIntact && earlier.Overlaps(blockBegin, blockBegin + blockSize_)) {
      kept = b;
      break;
    }
    for (const Slot& s : blocks[b]) {
      if (s.intact && s.key != kNoKey && Inside(s.offset, uint64_t{s.offset} + s.length)) {
        earlier.Add(s.offset, uint64_t{s.offset} + s.length);
      }
    }
  }
  Ranges keptBlocks;
  for (size_t b = 0; b < kept; ++b) keptBlocks.Add(blocks_[b], blocks_[b] + blockSize_);
  Ranges records;
  std::multimap<uint64_t, Slot*> recordSlots;  // to mark both sides of a shared range
  for (size_t b = 0; b < kept; ++b) {
    for (Slot& s : blocks[b]) {
      if (!s.intact || s.key == kNoKey) continue;
      const uint64_t begin = s.offset, end = uint64_t{s.offset} + s.length;
      if (!Inside(begin, end)) {
        s.place = Place::kOutside;
      } else if (keptBlocks.Overlaps(begin, end)) {
        s.place = Place::kOverBlock;
      } else if (records.Overlaps(begin, end)) {
        s.place = Place::kShared;
        for (auto& [at, other] : recordSlots) {
          if (at < end && uint64_t{other->offset} + other->length > begin &&
              other->place == Place::kSound) {
            other->place = Place::kShared;
          }
        }
      } else {
        records.Add(begin, end);
      }
      if (s.length && s.place != Place::kOutside && s.place != Place::kOverBlock) {
        recordSlots.emplace(begin, &s);
      }
    }
  }
  // Blocks cut off above no longer protect their ranges, but nothing may be allocated over
  // them either: they may still hold records that a repair can bring back.
  Ranges free;
  for (size_t b = 0; b < kept; ++b) {
    for (Slot& s : blocks[b]) {
      if (!s.intact || s.key != kNoKey || s.offset == 0) continue;
      const uint64_t begin = s.offset, end = uint64_t{s.offset} + s.length;
      if (!Inside(begin, end)) {
        s.place = Place::kOutside;
      } else if (blockRanges_.Overlaps(begin, end)) {
        s.place = Place::kOverBlock;
      } else if (records.Overlaps(begin, end) || free.Overlaps(begin, end)) {
        s.place = Place::kOverData;
      } else {
        free.Add(begin, end);
      }
    }
  }
  return kept;
}

}  // namespace bag
