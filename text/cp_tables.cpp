// Loading of CP<n>.UNI images into shared sections and the lookups in their rows. The image is
// outside input: every offset and row in it is checked against its size before use.
#include "text/cp_tables.h"
#include "platform/byte_order.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "platform/codepage.h"
#include "platform/process_info.h"
#include "platform/shared_section.h"

namespace {

// Layout of the file's header: size, a word nobody reads, the two start offsets, then the
// two bitmaps of present rows.
constexpr uint32_t kLocalStartOffset = 8;
constexpr uint32_t kUnicodeStartOffset = 12;
constexpr uint32_t kLocalBitmapOffset = 16;
constexpr uint32_t kUnicodeBitmapOffset = 48;
constexpr uint32_t kHeaderSize = 80;

// How long a process waits for another that is filling the section from the file.
constexpr uint32_t kFillWaitMs = 10000;

// Entries of a row's first and second range.
void RangeSizes(const uint8_t* row, uint32_t* m1, uint32_t* m2) {
  uint8_t a0 = row[0], a1 = row[1], b0 = row[2], b1 = row[3];
  *m1 = a1 >= a0 ? a1 - a0 + 1u : 1u;
  *m2 = b0 == 0 ? 0u : b1 >= b0 ? b1 - b0 + 1u : 1u;
}

uint32_t FileSize(FILE* file) {
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || st.st_size < 0 || st.st_size > 0x7FFFFFFF) return 0;
  return static_cast<uint32_t>(st.st_size);
}

}  // namespace

uint32_t cp_tables::MapCodePage(uint32_t n, uint32_t ansiCodePage) {
  if (n == 0) {
    // Simplified Chinese of the system itself is converted by the system (1381), never by
    // a table file.
    switch (ansiCodePage) {
      case 932:
        n = 942;
        break;
      case 934:
        n = 944;
        break;
      case 936:
      case 946:
        n = 1381;
        break;
      case 938:
        n = 948;
        break;
      default:
        n = ansiCodePage;
    }
  }
  switch (n) {
    case 932:
      return 942;
    case 934:
      return 944;
    case 936:
      return 946;
    case 938:
      return 948;
    default:
      return n;
  }
}

cp_tables::cp_tables(uint32_t n) : cp_tables(n, std::string()) {}

cp_tables::cp_tables(uint32_t n, std::string directory)
    : directory_(std::move(directory)),
      codePage_(MapCodePage(n, n == 0 ? plat::AnsiCodePage() : 0)) {}

cp_tables::~cp_tables() = default;  // the section unmaps and closes itself

std::string cp_tables::fileName() const {
  return "CP" + std::to_string(codePage_) + ".UNI";
}

int cp_tables::load() {
  if (loaded()) return 1;
  std::string dir = directory_.empty() ? plat::ProgramDirectory() : directory_ + "/";
  if (dir.empty()) return 0;
  std::string path = dir + fileName();

  section_ = plat::SharedSection::CreateOrOpen("QOR" + fileName(), kSectionSize);
  if (!section_) return 0;
  uint8_t* image = section_->data();

  if (section_->origin() == plat::SharedSection::Origin::kCreated) {
    // The first user fills the section; the others wait until it says the image is whole.
    FILE* file = std::fopen(path.c_str(), "rb");
    uint8_t sizeBytes[4];
    bool filled = false;
    if (file != nullptr && std::fread(sizeBytes, 1, 4, file) == 4) {
      uint32_t size = plat::LoadLe32(sizeBytes);
      filled = size >= kHeaderSize && size <= kSectionSize && size == FileSize(file) &&
               std::fseek(file, 0, SEEK_SET) == 0 && section_->Commit(size, true) &&
               std::fread(image, 1, size, file) == size && section_->Commit(size, false);
    }
    if (file != nullptr) std::fclose(file);
    filled = filled && MapImage();
    section_->Publish(filled);
    if (!filled) section_.reset();
    return filled ? 1 : 0;
  }

  bool ok = section_->WaitPublished(kFillWaitMs) && section_->Commit(4, false);
  ok = ok && section_->Commit(plat::LoadLe32(image), false) && MapImage();
  if (!ok) section_.reset();
  return ok ? 1 : 0;
}

bool cp_tables::MapImage() {
  const uint8_t* image = section_->data();
  imageSize_ = plat::LoadLe32(image);
  if (imageSize_ < kHeaderSize || imageSize_ > kSectionSize) return false;
  view_ = image;
  if (!WalkRows(plat::LoadLe32(image + kLocalStartOffset), kLocalBitmapOffset, localRows_,
                &localRowCount_) ||
      !WalkRows(plat::LoadLe32(image + kUnicodeStartOffset), kUnicodeBitmapOffset, unicodeRows_,
                &unicodeRowCount_)) {
    view_ = nullptr;
    std::memset(localRows_, 0, sizeof localRows_);
    std::memset(unicodeRows_, 0, sizeof unicodeRows_);
    localRowCount_ = unicodeRowCount_ = 0;
    return false;
  }
  return true;
}

bool cp_tables::WalkRows(uint32_t start, uint32_t bitmapOffset, const uint8_t** rows,
                         int* rowCount) {
  uint64_t offset = start;
  *rowCount = 0;
  for (int i = 0; i < 256; ++i) {
    rows[i] = nullptr;
    if (!(view_[bitmapOffset + i / 8] >> (i % 8) & 1)) continue;
    if (offset + 4 > imageSize_) return false;
    uint32_t m1, m2;
    RangeSizes(view_ + offset, &m1, &m2);
    uint64_t rowSize = 4 + 2ull * (m1 + m2);
    if (offset + rowSize > imageSize_) return false;
    rows[i] = view_ + offset;
    offset += rowSize;
    *rowCount = i + 1;
  }
  return true;
}

uint16_t cp_tables::Lookup(const uint8_t* row, unsigned v) {
  unsigned a0 = row[0], a1 = row[1], b0 = row[2], b1 = row[3];
  uint32_t m1, m2;
  RangeSizes(row, &m1, &m2);
  const uint8_t* entries = row + 4;
  if (a1 >= a0) {
    if (v >= a0 && v <= a1) return plat::LoadLe16(entries + 2 * (v - a0));
  } else if (v >= a1 && v <= a0) {
    return static_cast<uint16_t>(plat::LoadLe16(entries) + (v - a1));
  }
  if (b0 == 0) return kUnmapped;
  if (b1 >= b0) {
    if (v >= b0 && v <= b1) return plat::LoadLe16(entries + 2 * (m1 + v - b0));
  } else if (v >= b1 && v <= b0) {
    return static_cast<uint16_t>(plat::LoadLe16(entries + 2 * m1) + (v - b1));
  }
  return kUnmapped;
}

uint16_t cp_tables::toUnicode(const unsigned char* p, bool* twoBytes) const {
  unsigned x = p[0];
  if (x != 0 && static_cast<int>(x) < localRowCount_ && localRows_[x] != nullptr) {
    *twoBytes = true;
    return Lookup(localRows_[x], p[1]);
  }
  *twoBytes = false;
  return localRows_[0] != nullptr ? Lookup(localRows_[0], x) : kUnmapped;
}

uint16_t cp_tables::fromUnicode(char16_t c) const {
  unsigned row = c >> 8;
  if (static_cast<int>(row) >= unicodeRowCount_ || unicodeRows_[row] == nullptr) return kUnmapped;
  return Lookup(unicodeRows_[row], c & 0xFF);
}
