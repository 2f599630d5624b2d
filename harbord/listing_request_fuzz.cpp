// Fuzz target for the listing request's parameters: the input is cut into parameters (a count
// byte, then each parameter as a 16-bit length and its bytes, cut short by the input's end),
// each in a heap block of exactly its size; reading them must never pass a block's end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "harbord/listing_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 8;
  size_t at = 1;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  std::vector<ParmView> parms;
  for (size_t i = 0; i < count; ++i) {
    size_t length = 0;
    if (at + 2 <= size) {
      length = data[at] | data[at + 1] << 8;
      at += 2;
    } else {
      at = size;
    }
    if (length > size - at) length = size - at;
    blocks.emplace_back(new uint8_t[length ? length : 1]);
    if (length) std::memcpy(blocks.back().get(), data + at, length);
    parms.push_back(ParmView{blocks.back().get(), static_cast<uint32_t>(length)});
    at += length;
  }
  const ListingRequest request = ParseListingRequest(parms);
  for (const ClassCheckRequest& check : request.classChecks) {
    if (check.complete && check.classNames.size() != check.count) std::abort();
  }
  if (request.keyComplete && !request.registers) std::abort();
  return 0;
}
