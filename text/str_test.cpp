// Str's allocation rules and UnicodeStr's conversions in the default code page (1252, with
// the build's table file beside the test program).
#include "text/str.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Str, AssignGrowsAndShrinksByTheRule) {
  Str s;
  EXPECT_EQ(nullptr, s.text());
  EXPECT_EQ(0, s.length());
  EXPECT_EQ(0, s.capacity());
  s.assign("0123456789");
  EXPECT_EQ(16, s.capacity());  // 11 * 3 / 2
  EXPECT_STREQ("0123456789", s.text());
  s.assign("abcdefg");  // need 8: 16 is not more than twice that, kept
  EXPECT_EQ(16, s.capacity());
  s.assign("abc");  // need 4: 16 > 8, reallocated to 6
  EXPECT_EQ(6, s.capacity());
  EXPECT_STREQ("abc", s.text());
  s.assign(nullptr);
  EXPECT_STREQ("", s.text());
  EXPECT_EQ(0, s.length());
}

TEST(Str, AppendGrowsWhenNeeded) {
  Str s("ab");
  EXPECT_EQ(3, s.capacity());
  s.append("cd");  // need 5 → 7
  EXPECT_EQ(7, s.capacity());
  s.append("e");  // need 6: fits
  EXPECT_EQ(7, s.capacity());
  s.append(nullptr);
  EXPECT_STREQ("abcde", s.text());
  Str empty;
  empty.append("x");
  EXPECT_STREQ("x", empty.text());
  Str fromNull(nullptr);
  EXPECT_STREQ("", fromNull.text());
  EXPECT_EQ(1, fromNull.capacity());
}

TEST(Str, OwnTextAsArgument) {
  Str s("abc");
  s.append(s.text());  // the old allocation must not be read after it is freed (ASan)
  EXPECT_STREQ("abcabc", s.text());
  s.append(s.text() + 3);
  EXPECT_STREQ("abcabcabc", s.text());
  s.assign(s.text() + 6);  // shrinks: copied before the old text goes
  EXPECT_STREQ("abc", s.text());
  s.assign(s.text() + 1);  // stays: overlapping move
  EXPECT_STREQ("bc", s.text());
}

TEST(UnicodeStr, EncodesLocalTextAndDecodesBack) {
  UnicodeStr packed("abc", 0);
  EXPECT_STREQ("dhl", packed.text());
  EXPECT_EQ(4, packed.capacity());  // the converted size
  EXPECT_EQ(1, packed.decodeToLocal());
  EXPECT_STREQ("abc", packed.text());

  UnicodeStr euro("\xE9\x80", 0);  // é and € in code page 1252
  EXPECT_STREQ("\xE6\x04\xA3\x44", euro.text());
  char16_t wide[8];
  EXPECT_EQ(3, euro.decodeToWide(wide, 8));
  EXPECT_EQ(u"\u00E9\u20AC", std::u16string(wide));
  EXPECT_EQ(1, euro.decodeToLocal());
  EXPECT_STREQ("\xE9\x80", euro.text());
}

TEST(UnicodeStr, DecodeToWideMeasuresAndNeverOverruns) {
  UnicodeStr s("dhl", 1);  // already packed: "abc"
  EXPECT_STREQ("dhl", s.text());
  EXPECT_EQ(4, s.decodeToWide(nullptr, 0));
  char16_t out[4] = {9, 9, 9, 9};
  EXPECT_EQ(4, s.decodeToWide(out, 2));  // two units, no room for the 0
  EXPECT_EQ(u'a', out[0]);
  EXPECT_EQ(u'b', out[1]);
  EXPECT_EQ(9, out[2]);
  EXPECT_EQ(4, s.decodeToWide(out, 4));
  EXPECT_EQ(u"abc", std::u16string(out));
  UnicodeStr empty(nullptr, 1);
  EXPECT_EQ(1, empty.decodeToWide(out, 4));
  EXPECT_EQ(0, out[0]);
}

TEST(UnicodeStr, UnmappedCharactersBecomeStars) {
  UnicodeStr s("\xBA\x43\x80\x08", 1);  // U+263A, then U+0100: neither is in code page 1252
  ASSERT_EQ(3, s.decodeToWide(nullptr, 0));
  EXPECT_EQ(1, s.decodeToLocal());
  EXPECT_STREQ("**", s.text());
  UnicodeStr undefined(
      "a\x81"
      "b",
      0);  // 0x81 has no character in 1252
  EXPECT_EQ(1, undefined.decodeToLocal());
  EXPECT_STREQ("a*b", undefined.text());
}

}  // namespace
