// The packed Unicode form: the known encodings, every unit there and back, and broken input.
#include "text/packed_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Pack(const std::u16string& text) {
  std::vector<unsigned char> out;
  for (char16_t c : text) {
    unsigned char bytes[kMaxPackedUnitBytes];
    size_t n = PackUnit(c, bytes);
    out.insert(out.end(), bytes, bytes + n);
  }
  return out;
}

std::u16string Unpack(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> text(bytes);
  text.push_back(0);
  std::u16string out;
  const unsigned char* p = text.data();
  char16_t unit;
  while (size_t n = UnpackUnit(p, &unit)) {
    p += n;
    out.push_back(unit);
  }
  return out;
}

TEST(PackedUnicode, KnownEncodings) {
  const struct {
    std::u16string text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {u"abc", {0x64, 0x68, 0x6C}},  // "dhl"
      {u"\u0080", {0x80, 0x04}},       {u"\u00E9", {0xE6, 0x04}},       {u"\u20AC", {0xA3, 0x44}},
      {u"\u4000", {0x80, 0x80, 0x04}}, {u"\uFFFF", {0xFF, 0xFF, 0x0C}}, {u"\u007F", {0x7F}},
      {u"\u3FFF", {0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, Pack(c.text));
    EXPECT_EQ(c.text, Unpack(c.bytes));
  }
}

TEST(PackedUnicode, EveryUnitRoundTripsWithoutNulAndEndsOnItsLastByte) {
  for (uint32_t c = 1; c <= 0xFFFF; ++c) {
    unsigned char bytes[kMaxPackedUnitBytes + 1] = {};
    size_t n = PackUnit(static_cast<char16_t>(c), bytes);
    ASSERT_EQ(n, PackedUnitSize(static_cast<char16_t>(c)));
    ASSERT_EQ(c < 0x80 ? 1u : c < 0x4000 ? 2u : 3u, n) << c;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NE(0, bytes[i]) << c;
      ASSERT_EQ(i + 1 < n, (bytes[i] & 0x80) != 0) << c;  // only the last byte has bit 7 clear
    }
    char16_t unit = 0;
    ASSERT_EQ(n, UnpackUnit(bytes, &unit)) << c;
    ASSERT_EQ(c, unit);
  }
  EXPECT_EQ(0u, PackedUnitSize(0));
}

TEST(PackedUnicode, BrokenInputStopsAtTheNul) {
  char16_t unit = 1;
  // A unit still open when the NUL comes is dropped; nothing beyond the NUL is read.
  const unsigned char cut[] = {0x64, 0xA3, 0x00, 0x44};
  EXPECT_EQ(1u, UnpackUnit(cut, &unit));
  EXPECT_EQ(u'a', unit);
  EXPECT_EQ(0u, UnpackUnit(cut + 1, &unit));
  EXPECT_EQ(0u, UnpackUnit(reinterpret_cast<const unsigned char*>(""), &unit));
  // More than three groups: the bits above 16 fall away, the bytes are still consumed.
  const unsigned char overlong[] = {0xE6, 0x84, 0x80, 0x80, 0x01, 0x00};
  EXPECT_EQ(5u, UnpackUnit(overlong, &unit));
  EXPECT_EQ(0x00E9, unit);
  const unsigned char zeroUnit[] = {0x80, 0x80, 0x80, 0x04, 0x00};
  EXPECT_EQ(4u, UnpackUnit(zeroUnit, &unit));
  EXPECT_EQ(0, unit);  // stands for nothing; callers skip it
}

}  // namespace
