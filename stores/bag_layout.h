// Where the parts of a bag file may lie. The next pointers and the places that entries name
// are read from the file and trusted by nothing: a block must lie after the header, inside
// the file and apart from every other block; a record's data and a free extent likewise, and
// a free extent apart from every record. The engine and the audit judge a file by these same
// rules, so that what the audit calls clean is what the engine will write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace bag {

// The verdict on the place an entry names.
enum class Place : uint8_t {
  kSound,
  kOutside,    // before the end of the header or past the end of the file
  kOverBlock,  // over a directory block
  kOverData,   // a free extent over a record or over an earlier free extent
  kShared,     // a record whose bytes another record also claims: readable (its checksum
               // decides), but its space is never handed out again
};

const char* PlaceText(Place place);

class LayoutCheck {
 public:
  struct Slot {
    uint32_t key, offset, length;
    bool intact;  // the entry checksum matched
    Place place = Place::kSound;
  };

  LayoutCheck(uint32_t base, uint64_t fileSize, uint64_t blockSize);

  // Whether a directory block may lie at `offset`: after the header, inside the file, apart
  // from the blocks accepted so far. Accepts it when so.
  bool AcceptBlock(uint32_t offset);

  // Judges the entries of the accepted blocks, given in chain order, and returns how many
  // blocks to keep: a block (after the first) over which the record of an earlier block lies
  // is old record bytes that a damaged pointer leads to, and it ends the chain.
  std::size_t Judge(std::vector<std::vector<Slot>>& blocks);

 private:
  // Half-open ranges [begin, end) that do not overlap each other.
  class Ranges {
   public:
    bool Overlaps(uint64_t begin, uint64_t end) const;
    void Add(uint64_t begin, uint64_t end);

   private:
    std::map<uint64_t, uint64_t> ranges_;
  };

  bool Inside(uint64_t begin, uint64_t end) const;

  const uint64_t dataStart_;
  const uint64_t fileSize_;
  const uint64_t blockSize_;
  std::vector<uint32_t> blocks_;
  Ranges blockRanges_;
};

}  // namespace bag
