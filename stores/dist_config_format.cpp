// Reading and writing the byte layouts of distributed configuration records. Every offset
// and length read from an index record or a peer's parameter is checked before use.
#include "stores/dist_config_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "stores/bag_format.h"

namespace dcfg {
namespace {

using plat::LoadLe32;
using plat::StoreLe32;

// Formats into a 160-byte buffer, which snprintf truncates rather than overruns; a format naming
// only two numbers, as the short-record text does, leaves the third argument unused.
std::string Describe(const char* format, uint32_t index, size_t offset, size_t value) {
  char text[160];
  std::snprintf(text, sizeof text, format, index, offset, value);
  return text;
}

// Writes the fixed part of a header; the caller supplies what goes at offset 24 (the bag key
// in the index, the data length for peers).
void PutHeader(uint8_t* p, const RecordHeader& header, uint32_t word24) {
  StoreLe32(p + kHeaderTypeCode, header.typeCode);
  StoreLe32(p + kHeaderFlags, header.flags);
  std::memcpy(p + kHeaderScope, header.scope.data(), header.scope.size());
  // The name offset is always written as 44 and the length recomputed from the name, so a header
  // read with its name further in, or with bytes after the name's zero, is written back shorter.
  StoreLe32(p + kHeaderNameOffset, kHeaderFixedSize);
  StoreLe32(p + kHeaderLength, static_cast<uint32_t>(header.Length()));
  StoreLe32(p + kHeaderBagKey, word24);
  std::memcpy(p + kHeaderHash, header.hash.data(), header.hash.size());
  std::memcpy(p + kHeaderFixedSize, header.name.c_str(), header.name.size() + 1);
}

}  // namespace

std::string NameAt(const uint8_t* p, size_t length) {
  // memchr is bounded by `length`, so a name with no zero ends at the limit instead of being read
  // past it; a zero at p[0] gives an empty name.
  const void* zero = std::memchr(p, 0, length);
  const size_t n = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) : length;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool ParseIndex(const uint8_t* data, size_t size, std::vector<RecordHeader>* headers,
                std::string* problem) {
  // Cleared first, so after any failure `headers` holds exactly the headers that passed before the
  // bad one.
  headers->clear();
  // Without the count and first-offset words nothing is read, so nothing is kept.
  if (size < kIndexPrefixSize) {
    *problem = Describe("index of %u headers: record of %zu bytes is shorter than 8", 0, size, 0);
    return false;
  }
  const uint32_t count = LoadLe32(data);
  const uint32_t first = LoadLe32(data + 4);
  // Below 8 a header would overlap the prefix; an offset equal to size passes here, but then only
  // a count of 0 succeeds, since the loop finds no bytes for a header.
  if (first < kIndexPrefixSize || first > size) {
    *problem = Describe("index of %u headers: first header at %zu lies outside the record", count,
                        first, 0);
    return false;
  }
  // Each header takes at least the fixed part and a one-byte name.
  headers->reserve(std::min<size_t>(count, (size - first) / (kHeaderFixedSize + 1)));
  size_t pos = first;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never exceeds size: it starts at first and grows only by a length already checked
    // against what was left.
    const size_t left = size - pos;
    if (left < kHeaderFixedSize) {
      *problem = Describe("header %u at %zu: only %zu bytes left in the record", i, pos, left);
      return false;
    }
    const uint8_t* h = data + pos;
    const uint32_t nameOffset = LoadLe32(h + kHeaderNameOffset);
    const uint32_t length = LoadLe32(h + kHeaderLength);
    const uint32_t bagKey = LoadLe32(h + kHeaderBagKey);
    // The length must go past the fixed part, leaving room at least for the name's zero, and stay
    // inside the bytes left; it is also the step to the next header.
    if (length <= kHeaderFixedSize || length > left) {
      *problem = Describe("header %u at %zu: length %zu does not fit", i, pos, length);
      return false;
    }
    // The name may start anywhere after the fixed part, but its zero must fall before this
    // header's end; memchr is bounded to the header, not the rest of the record.
    if (nameOffset < kHeaderFixedSize || nameOffset >= length ||
        !std::memchr(h + nameOffset, 0, length - nameOffset)) {
      *problem = Describe("header %u at %zu: name at %zu is not a terminated name inside it", i,
                          pos, nameOffset);
      return false;
    }
    // Key 0 is the index itself: data written there would overwrite it.
    if (bagKey == kIndexKey || bagKey == bag::kNoKey) {
      *problem = Describe("header %u at %zu: bag key %zu cannot hold data", i, pos, bagKey);
      return false;
    }
    RecordHeader header;
    header.typeCode = LoadLe32(h + kHeaderTypeCode);
    header.flags = LoadLe32(h + kHeaderFlags);
    std::memcpy(header.scope.data(), h + kHeaderScope, header.scope.size());
    header.bagKey = bagKey;
    std::memcpy(header.hash.data(), h + kHeaderHash, header.hash.size());
    header.name = NameAt(h + nameOffset, length - nameOffset);
    headers->push_back(std::move(header));
    pos += length;
  }
  return true;
}

// Prefix plus each header's Length(), exactly what SerializeIndex writes: one header named
// "cfg.item" gives 8 + 44 + 9 = 61 bytes.
size_t IndexSize(const std::vector<RecordHeader>& headers) {
  size_t size = kIndexPrefixSize;
  for (const RecordHeader& h : headers) size += h.Length();
  return size;
}

std::vector<uint8_t> SerializeIndex(const std::vector<RecordHeader>& headers) {
  std::vector<uint8_t> out(IndexSize(headers));
  StoreLe32(out.data(), static_cast<uint32_t>(headers.size()));
  StoreLe32(out.data() + 4, kIndexPrefixSize);
  size_t pos = kIndexPrefixSize;
  for (const RecordHeader& h : headers) {
    PutHeader(out.data() + pos, h, h.bagKey);
    pos += h.Length();
  }
  return out;
}

// Fields are filled as they are read, so on kBadName or kBadData the fields before the failing
// check are already set in `op`.
OperationParse ParseOperation(const uint8_t* parm, uint32_t length, Operation* op) {
  if (length < kOpFixedSize) return OperationParse::kTooShort;
  op->typeCode = LoadLe32(parm + kOpTypeCode);
  op->flags = LoadLe32(parm + kOpFlags);
  std::memcpy(op->scope.data(), parm + kOpScope, op->scope.size());
  std::memcpy(op->hash.data(), parm + kOpHash, op->hash.size());
  const uint32_t nameOffset = LoadLe32(parm + kOpNameOffset);
  if (nameOffset >= length || !std::memchr(parm + nameOffset, 0, length - nameOffset)) {
    return OperationParse::kBadName;
  }
  op->name = NameAt(parm + nameOffset, length - nameOffset);
  const uint32_t dataOffset = LoadLe32(parm + kOpDataOffset);
  const uint32_t dataLength = LoadLe32(parm + kOpDataLength);
  // Comparing dataLength with length - dataOffset, after dataOffset <= length, avoids a 32-bit
  // sum: offset 49 with length 0xFFFFFFFF fails instead of wrapping. Empty data at offset ==
  // length is accepted.
  if (dataOffset > length || dataLength > length - dataOffset) return OperationParse::kBadData;
  op->data = parm + dataOffset;
  op->dataLength = dataLength;
  return OperationParse::kOk;
}

void ParseRecordRequest(const uint8_t* parm, uint32_t length, RecordRequest* request) {
  // Copying at most 12 bytes into a zeroed buffer means this never fails: a 3-byte parameter gives
  // a scope with three bytes set and type code 0.
  uint8_t fixed[kGetFixedSize] = {};
  std::memcpy(fixed, parm, std::min(length, kGetFixedSize));
  std::memcpy(request->scope.data(), fixed, request->scope.size());
  request->typeCode = LoadLe32(fixed + 8);
  // The name starts at byte 12 and ends at a zero or the parameter's end; 20 bytes with no zero
  // give an 8-byte name.
  request->name =
      length > kGetFixedSize ? NameAt(parm + kGetFixedSize, length - kGetFixedSize) : std::string();
}

bool ParseSubscriptionRequest(const uint8_t* parm, uint32_t length, SubscriptionRequest* request) {
  if (length <= 4) return false;
  request->code = LoadLe32(parm);
  request->name = NameAt(parm + 4, length - 4);
  // The flags follow the name's zero; a name that runs to the end has none.
  const size_t flagsAt = 4 + request->name.size() + 1;
  // Example: code, "rec", zero and 3 more bytes give length 11 and flagsAt 8; 8 + 4 exceeds 11, so
  // flags read as 0. With no zero at all, flagsAt is length + 1.
  request->flags = length >= flagsAt + 4 ? LoadLe32(parm + flagsAt) : 0;
  return true;
}

std::vector<uint8_t> PeerRecord(const RecordHeader& header, const uint8_t* data,
                                uint32_t dataLength) {
  std::vector<uint8_t> out(header.Length() + dataLength);
  // The word at 24 carries dataLength, which ParsePeerRecord uses to find the data right after the
  // header.
  PutHeader(out.data(), header, dataLength);
  // Skips the copy when there is no data, so the null `data` that NotFoundRecord passes is never
  // read.
  if (dataLength) std::memcpy(out.data() + header.Length(), data, dataLength);
  return out;
}

// The hash stays zero and the caller picks the flags; the record echoes the requested type, scope
// and name with no data.
std::vector<uint8_t> NotFoundRecord(uint32_t typeCode, const Scope& scope, const std::string& name,
                                    uint32_t flags) {
  RecordHeader header;
  header.typeCode = typeCode;
  header.flags = flags;
  header.scope = scope;
  header.name = name;
  return PeerRecord(header, nullptr, 0);
}

std::vector<uint8_t> ScopeSummary(const std::vector<const RecordHeader*>& records) {
  // Entries go back to back, each 24 + name + 1 bytes: type code at 0, name offset 24 at 4, the
  // 16-byte hash at 8, the name at 24. "mine" and "shared" give 8 + 29 + 31 = 68 bytes.
  std::vector<uint8_t> out(kIndexPrefixSize);
  StoreLe32(out.data(), static_cast<uint32_t>(records.size()));
  StoreLe32(out.data() + 4, kIndexPrefixSize);
  for (const RecordHeader* h : records) {
    const size_t at = out.size();
    out.resize(at + kSummaryEntryNameOffset + h->name.size() + 1);
    // Taken after resize, which can move the buffer.
    uint8_t* e = out.data() + at;
    StoreLe32(e, h->typeCode);
    StoreLe32(e + 4, kSummaryEntryNameOffset);
    std::memcpy(e + 8, h->hash.data(), h->hash.size());
    std::memcpy(e + kSummaryEntryNameOffset, h->name.c_str(), h->name.size() + 1);
  }
  return out;
}

std::vector<uint8_t> BuildOperation(const Operation& op) {
  // Mirrors ParseOperation's layout: name at 44, data right after the name's zero; "cfg.item" with
  // "value" gives 44 + 9 + 5 = 58 bytes.
  const size_t nameAt = kOpFixedSize;
  const size_t dataAt = nameAt + op.name.size() + 1;
  std::vector<uint8_t> out(dataAt + op.dataLength);
  StoreLe32(out.data() + kOpTypeCode, op.typeCode);
  StoreLe32(out.data() + kOpFlags, op.flags);
  std::memcpy(out.data() + kOpScope, op.scope.data(), op.scope.size());
  StoreLe32(out.data() + kOpNameOffset, static_cast<uint32_t>(nameAt));
  StoreLe32(out.data() + kOpDataOffset, static_cast<uint32_t>(dataAt));
  StoreLe32(out.data() + kOpDataLength, op.dataLength);
  std::memcpy(out.data() + kOpHash, op.hash.data(), op.hash.size());
  std::memcpy(out.data() + nameAt, op.name.c_str(), op.name.size() + 1);
  if (op.dataLength) std::memcpy(out.data() + dataAt, op.data, op.dataLength);
  return out;
}

bool ParsePeerRecord(const uint8_t* bytes, size_t size, RecordHeader* header, const uint8_t** data,
                     uint32_t* dataLength) {
  if (size < kHeaderFixedSize) return false;
  const uint32_t nameOffset = LoadLe32(bytes + kHeaderNameOffset);
  const uint32_t length = LoadLe32(bytes + kHeaderLength);
  const uint32_t n = LoadLe32(bytes + kHeaderBagKey);
  // length is checked against size before n against size - length, so the data range stays inside
  // the bytes without overflow; the name bounds force length past 44.
  if (length > size || n > size - length || nameOffset < kHeaderFixedSize || nameOffset >= length ||
      !std::memchr(bytes + nameOffset, 0, length - nameOffset)) {
    return false;
  }
  header->typeCode = LoadLe32(bytes + kHeaderTypeCode);
  header->flags = LoadLe32(bytes + kHeaderFlags);
  std::memcpy(header->scope.data(), bytes + kHeaderScope, header->scope.size());
  header->bagKey = 0;
  std::memcpy(header->hash.data(), bytes + kHeaderHash, header->hash.size());
  header->name = NameAt(bytes + nameOffset, length - nameOffset);
  *data = bytes + length;
  *dataLength = n;
  return true;
}

bool ParseScopeSummary(const uint8_t* bytes, size_t size, std::vector<RecordHeader>* records) {
  records->clear();
  if (size < kIndexPrefixSize) return false;
  const uint32_t count = LoadLe32(bytes);
  // The first position comes from the record and is checked only inside the loop, so a count of 0
  // succeeds whatever it says.
  size_t pos = LoadLe32(bytes + 4);
  for (uint32_t i = 0; i < count; ++i) {
    if (pos > size || size - pos < kSummaryEntryNameOffset + 1) return false;
    const uint8_t* e = bytes + pos;
    const uint32_t nameOffset = LoadLe32(e + 4);
    if (nameOffset < kSummaryEntryNameOffset || nameOffset >= size - pos) return false;
    // Entries carry no length, so the zero is searched up to the end of the whole summary.
    const void* zero = std::memchr(e + nameOffset, 0, size - pos - nameOffset);
    if (!zero) return false;
    RecordHeader h;
    h.typeCode = LoadLe32(e);
    std::memcpy(h.hash.data(), e + 8, h.hash.size());
    h.name = reinterpret_cast<const char*>(e + nameOffset);
    records->push_back(std::move(h));
    // The next entry begins right after this name's zero, so each entry uses at least 25 bytes and
    // a large count stops once they run out.
    pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) + 1;
  }
  return true;
}

}  // namespace dcfg
