// The stream framing of bus connections: messages come out whole and in order however the
// stream is cut into reads, also past the staging buffer; impossible lengths break the stream.
#include "qoripc/stream_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/byte_order.h"
#include "qoripc/frame.h"

namespace {

using qoripc::StreamFramer;

std::vector<uint8_t> Message(uint32_t total, uint8_t fill) {
  std::vector<uint8_t> m(total, fill);
  plat::StoreLe32(m.data(), total);
  return m;
}

// Feeds the stream in reads of at most `chunk` bytes; the messages cut, and whether it broke.
std::vector<std::vector<uint8_t>> Cut(StreamFramer& framer, const std::vector<uint8_t>& stream,
                                      size_t chunk, bool* broken) {
  std::vector<std::vector<uint8_t>> out;
  *broken = false;
  size_t fed = 0;
  for (;;) {
    uint8_t* message = nullptr;
    const StreamFramer::Cut cut = framer.Next(&message);
    if (cut == StreamFramer::Cut::kMessage) {
      out.emplace_back(message, message + qoripc::FrameLength(message));
      std::free(message);
      continue;
    }
    if (cut == StreamFramer::Cut::kBroken) {
      *broken = true;
      return out;
    }
    if (fed == stream.size()) return out;
    size_t room = 0;
    uint8_t* space = framer.Space(&room);
    EXPECT_NE(space, nullptr);
    EXPECT_GT(room, 0u);
    if (!space || room == 0) return out;
    const size_t n = std::min({room, chunk, stream.size() - fed});
    std::memcpy(space, stream.data() + fed, n);
    framer.Commit(n);
    fed += n;
  }
}

TEST(StreamFramer, MessagesComeWholeAndInOrderHoweverTheReadsFall) {
  constexpr size_t kStaging = 64;
  // Smaller than, exactly as large as, and larger than the staging buffer; the smallest.
  const std::vector<std::vector<uint8_t>> messages = {
      Message(40, 1), Message(kStaging, 2), Message(1000, 3), Message(32, 4), Message(65, 5)};
  std::vector<uint8_t> stream;
  for (const auto& m : messages) stream.insert(stream.end(), m.begin(), m.end());
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{31}, size_t{64}, size_t{999}, stream.size()}) {
    SCOPED_TRACE(chunk);
    StreamFramer framer(kStaging);
    bool broken = false;
    EXPECT_EQ(Cut(framer, stream, chunk, &broken), messages);
    EXPECT_FALSE(broken);
    EXPECT_TRUE(framer.HoldsNothing());
  }
}

TEST(StreamFramer, ALengthNoMessageCanHaveBreaksTheStreamAfterTheWholeOnes) {
  for (uint32_t bad : {0u, 31u, qoripc::kMaxMessageBytes + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    std::vector<uint8_t> stream = Message(48, 7);
    std::vector<uint8_t> tail(40, 0);
    plat::StoreLe32(tail.data(), bad);
    stream.insert(stream.end(), tail.begin(), tail.end());
    StreamFramer framer(64);
    bool broken = false;
    const auto out = Cut(framer, stream, 5, &broken);
    EXPECT_TRUE(broken);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Message(48, 7));
  }
}

TEST(StreamFramer, AnUnfinishedMessageIsHeldAndTrimKeepsIt) {
  const std::vector<uint8_t> whole = Message(200, 9);
  const std::vector<uint8_t> first(whole.begin(), whole.begin() + 150);
  StreamFramer framer(64);
  bool broken = false;
  EXPECT_TRUE(Cut(framer, first, 16, &broken).empty());
  EXPECT_FALSE(framer.HoldsNothing());
  framer.Trim();  // must not drop what is held
  const std::vector<uint8_t> rest(whole.begin() + 150, whole.end());
  const auto out = Cut(framer, rest, 16, &broken);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], whole);
  EXPECT_TRUE(framer.HoldsNothing());
}

}  // namespace
