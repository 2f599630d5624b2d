// The stores' checksum: its check value, the empty slot's entry checksum, and agreement with
// zlib's CRC-32 through the identity that links the two.
#include "stores/crc32.h"

#include <gtest/gtest.h>

#include <random>

#include "stores/bag_format.h"
#include "stores/bag_test_support.h"

TEST(Crc32, CheckValueAndEmptySlot) {
  Crc32 crc;
  EXPECT_EQ(crc.Of("123456789", 9), 0x2DFD2D88u);
  EXPECT_EQ(crc.Of("", 0), 0u);
  crc.Reset();
  crc.FeedU32(bag::kNoKey);
  crc.FeedU32(0);
  crc.FeedU32(0);
  EXPECT_EQ(crc.Value(), bag::kEmptySlotEntryCrc);
}

TEST(Crc32, IntegersAreFedMostSignificantByteFirst) {
  Crc32 a, b;
  a.FeedU32(0x11223344);
  const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(a.Value(), b.Of(bytes, 4));
  EXPECT_NE(a.Value(), b.Of("\x44\x33\x22\x11", 4));
}

TEST(Crc32, AgreesWithZlibOnRandomData) {
  std::mt19937 rng(7);
  Crc32 crc;
  for (size_t n : {1u, 3u, 64u, 1000u, 65537u}) {
    std::vector<uint8_t> data(n);
    for (auto& byte : data) byte = static_cast<uint8_t>(rng());
    EXPECT_EQ(crc.Of(data.data(), n), bagtest::OracleCrc(data.data(), n)) << n;
    // Fed in pieces, the register carries over.
    crc.Reset();
    crc.Feed(data.data(), n / 2);
    crc.Feed(data.data() + n / 2, n - n / 2);
    EXPECT_EQ(crc.Value(), bagtest::OracleCrc(data.data(), n)) << n;
  }
}
