// Byte layouts of distributed configuration records: the stored record header and the index
// record that holds them, the operations and requests that peers send, and records as they
// are sent back to peers. Every reader here treats its bytes as outside input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dcfg {

using Scope = std::array<uint8_t, 8>;
using Hash = std::array<uint8_t, 16>;

// Record header (and element of the index): all integers 32-bit little-endian.
inline constexpr uint32_t kHeaderTypeCode = 0;
inline constexpr uint32_t kHeaderFlags = 4;
inline constexpr uint32_t kHeaderScope = 8;
inline constexpr uint32_t kHeaderNameOffset = 16;
inline constexpr uint32_t kHeaderLength = 20;
inline constexpr uint32_t kHeaderBagKey = 24;  // the data length in a record sent to peers
inline constexpr uint32_t kHeaderHash = 28;
inline constexpr uint32_t kHeaderFixedSize = 44;  // also where the name starts

// Flags of an operation and of a stored header.
inline constexpr uint32_t kFlagNotifyMark = 1;  // a vanished record is announced with 5, else 6
inline constexpr uint32_t kFlagDelete = 4;
inline constexpr uint32_t kFlagStoreHash = 8;  // the store computes the hash; type code 0
inline constexpr uint32_t kFlagsNotFound = 6;
inline constexpr uint32_t kFlagsGoneMarked = 5;

// Index record: count, offset of the first header, then the headers back to back.
inline constexpr uint32_t kIndexKey = 0;
inline constexpr uint32_t kIndexPrefixSize = 8;

// Operation of the add/update/delete command.
inline constexpr uint32_t kOpTypeCode = 0;
inline constexpr uint32_t kOpFlags = 4;
inline constexpr uint32_t kOpScope = 8;
inline constexpr uint32_t kOpNameOffset = 16;
inline constexpr uint32_t kOpDataOffset = 20;
inline constexpr uint32_t kOpDataLength = 24;
inline constexpr uint32_t kOpHash = 28;
inline constexpr uint32_t kOpFixedSize = 44;

// Hash-code check request (scope, then the peer's hash of it) and its summary entries.
inline constexpr uint32_t kCheckRequestSize = 24;
inline constexpr uint32_t kSummaryEntryNameOffset = 24;

// Get request: scope, type code, name.
inline constexpr uint32_t kGetFixedSize = 12;

// The largest index the store will write: it bounds the headers held in memory and keeps
// every summary well inside one bus message.
inline constexpr size_t kMaxIndexSize = 8u << 20;

struct RecordHeader {
  uint32_t typeCode = 0;
  uint32_t flags = 0;
  Scope scope{};
  uint32_t bagKey = 0;
  Hash hash{};
  std::string name;

  // Header length as stored: fixed part, name and its terminating zero.
  size_t Length() const { return kHeaderFixedSize + name.size() + 1; }
};

// Reads an index record. `headers` receives the valid prefix: reading stops at the first
// header whose fields do not fit (length, name offset, name inside the header and ending in
// zero, a bag key that can hold data). Returns true when the whole record was valid;
// otherwise `problem` says what stopped the reading.
bool ParseIndex(const uint8_t* data, size_t size, std::vector<RecordHeader>* headers,
                std::string* problem);
std::vector<uint8_t> SerializeIndex(const std::vector<RecordHeader>& headers);
// Bytes the index takes when serialised.
size_t IndexSize(const std::vector<RecordHeader>& headers);

struct Operation {
  uint32_t typeCode = 0;
  uint32_t flags = 0;
  Scope scope{};
  std::string name;
  const uint8_t* data = nullptr;  // inside the parameter that was parsed
  uint32_t dataLength = 0;
  Hash hash{};
};

enum class OperationParse {
  kOk,
  kTooShort,  // shorter than the fixed fields: the whole command stops
  kBadName,   // name offset outside the parameter, or no terminating zero inside it
  kBadData,   // data offset or length reach past the parameter
};
OperationParse ParseOperation(const uint8_t* parm, uint32_t length, Operation* op);

// A get request. Fields the parameter is too short for read as zero; a name without its
// terminating zero ends with the parameter.
struct RecordRequest {
  Scope scope{};
  uint32_t typeCode = 0;
  std::string name;
};
void ParseRecordRequest(const uint8_t* parm, uint32_t length, RecordRequest* request);

// A subscribe or unsubscribe request: code, name, and the flags when the parameter holds
// four bytes after the name's zero. False when the parameter is 4 bytes or shorter.
struct SubscriptionRequest {
  uint32_t code = 0;
  std::string name;
  uint32_t flags = 0;
};
bool ParseSubscriptionRequest(const uint8_t* parm, uint32_t length, SubscriptionRequest* request);

// The record as sent to peers: the header with the data length in place of the bag key,
// then the data.
std::vector<uint8_t> PeerRecord(const RecordHeader& header, const uint8_t* data,
                                uint32_t dataLength);
// A bare header for a record that is not there: data length 0, zero hash.
std::vector<uint8_t> NotFoundRecord(uint32_t typeCode, const Scope& scope, const std::string& name,
                                    uint32_t flags);

// The summary of a scope: count, offset of the first entry, then per record its type code,
// the offset of the name in the entry, its hash and its name.
std::vector<uint8_t> ScopeSummary(const std::vector<const RecordHeader*>& records);

// The parameter of the add/update/delete command for one operation: the fixed fields, the
// name right after them and the data right after the name's zero.
std::vector<uint8_t> BuildOperation(const Operation& op);

// Reads a record as sent to peers (a reply item or a notice). False when its fields do not
// fit its bytes; `data` then points into `bytes`.
bool ParsePeerRecord(const uint8_t* bytes, size_t size, RecordHeader* header, const uint8_t** data,
                     uint32_t* dataLength);

// Reads a scope summary into headers (type code, hash and name; no scope or key). False when
// its fields do not fit.
bool ParseScopeSummary(const uint8_t* bytes, size_t size, std::vector<RecordHeader>* records);

// The name bytes up to the first zero, or up to `length` when there is none.
std::string NameAt(const uint8_t* p, size_t length);

}  // namespace dcfg
