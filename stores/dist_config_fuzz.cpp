// Fuzz target for the record layouts that come from outside: the same bytes are read as an
// index record from disk and as the parameters of the add/update/delete, get and subscribe
// commands. Nothing may crash or read past its bytes, and what is accepted must survive a
// round trip through the writer.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "stores/dist_config_format.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copies of exactly `size` bytes, so that the sanitizer sees any read past the end.
  const std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  static const uint8_t kNothing = 0;
  if (!p) p = &kNothing;

  std::vector<dcfg::RecordHeader> headers;
  std::string problem;
  const bool whole = dcfg::ParseIndex(p, size, &headers, &problem);
  Check(whole || !problem.empty());
  const std::vector<uint8_t> again = dcfg::SerializeIndex(headers);
  std::vector<dcfg::RecordHeader> reread;
  Check(dcfg::ParseIndex(again.data(), again.size(), &reread, &problem));
  Check(reread.size() == headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    Check(reread[i].name == headers[i].name && reread[i].bagKey == headers[i].bagKey &&
          reread[i].hash == headers[i].hash && reread[i].scope == headers[i].scope);
  }

  const auto length = static_cast<uint32_t>(size);
  dcfg::Operation op;
  const dcfg::OperationParse parsed = dcfg::ParseOperation(p, length, &op);
  Check((parsed == dcfg::OperationParse::kTooShort) == (size < dcfg::kOpFixedSize));
  if (parsed == dcfg::OperationParse::kOk) {
    Check(op.data >= p && op.data + op.dataLength <= p + size);
    Check(op.name.size() < size && std::memchr(op.name.data(), 0, op.name.size()) == nullptr);
    dcfg::RecordHeader header;
    header.name = op.name;
    const std::vector<uint8_t> record = dcfg::PeerRecord(header, op.data, op.dataLength);
    Check(record.size() == header.Length() + op.dataLength);
  }

  // Replies as a client reads them.
  dcfg::RecordHeader peer;
  const uint8_t* peerData = nullptr;
  uint32_t peerLength = 0;
  if (dcfg::ParsePeerRecord(p, size, &peer, &peerData, &peerLength)) {
    Check(peerData >= p && peerData + peerLength <= p + size);
  }
  std::vector<dcfg::RecordHeader> summary;
  dcfg::ParseScopeSummary(p, size, &summary);
  Check(summary.size() <= size / (dcfg::kSummaryEntryNameOffset + 1));

  dcfg::RecordRequest request;
  dcfg::ParseRecordRequest(p, length, &request);
  Check(request.name.size() <= size);
  dcfg::SubscriptionRequest subscription;
  Check(dcfg::ParseSubscriptionRequest(p, length, &subscription) == (size > 4));
  return 0;
}
