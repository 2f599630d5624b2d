// Fuzz target for the stream framing of bus connections, the first code that reads another
// process's bytes: any stream, cut into reads of any sizes and framed with a staging buffer of
// any size, gives exactly the messages that walking its lengths gives, and breaks exactly
// where that walk meets a length no message can have.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "qoripc/frame.h"
#include "qoripc/stream_framer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sizes the staging buffer, the second seeds the sizes of the reads; the rest
  // is the stream.
  const size_t staging = 4 + data[0] * 8;
  std::minstd_rand readSizes(data[1] + 1u);
  data += 2;
  size -= 2;

  std::vector<std::pair<size_t, uint32_t>> expected;  // offset and length of each message
  bool expectBroken = false;
  size_t walked = 0;
  while (size - walked >= 4) {
    const uint32_t total = qoripc::FrameLength(data + walked);
    if (!qoripc::FrameLengthValid(total)) {
      expectBroken = true;
      break;
    }
    if (size - walked < total) break;
    expected.emplace_back(walked, total);
    walked += total;
  }

  qoripc::StreamFramer framer(staging);
  size_t fed = 0;
  size_t cut = 0;
  bool broken = false;
  for (;;) {
    uint8_t* message = nullptr;
    const qoripc::StreamFramer::Cut result = framer.Next(&message);
    if (result == qoripc::StreamFramer::Cut::kMessage) {
      if (cut >= expected.size()) std::abort();
      const auto [offset, length] = expected[cut++];
      if (qoripc::FrameLength(message) != length) std::abort();
      if (std::memcmp(message, data + offset, length) != 0) std::abort();
      std::free(message);
      continue;
    }
    if (result == qoripc::StreamFramer::Cut::kBroken) {
      broken = true;
      break;
    }
    if (fed == size) break;
    size_t room = 0;
    uint8_t* space = framer.Space(&room);
    if (!space) return 0;  // out of memory for a message it was told of: not a framing fault
    if (room == 0) std::abort();
    const size_t n = std::min({room, size - fed, static_cast<size_t>(1 + readSizes() % 9000)});
    std::memcpy(space, data + fed, n);
    framer.Commit(n);
    fed += n;
  }
  if (broken != expectBroken || cut != expected.size()) std::abort();
  if (!broken && framer.HoldsNothing() != (walked == size)) std::abort();
  framer.Trim();
  return 0;
}
