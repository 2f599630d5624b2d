// The code page setting and the system conversions through iconv.
#include "platform/codepage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Each case overwrites the "codepage" file in a fresh temporary directory. A number with
// surrounding spaces or a CR LF ending is read. Empty text, letters, zero, a negative, 70000,
// trailing letters or a bare newline all give 1252, the same fallback as a missing file or
// directory.
TEST(CodePage, SettingFromTheConfigurationDirectory) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/codepage_XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer; the
  // result is a new empty directory that only this test uses.
  ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
  const std::string dir = tmpl;
  EXPECT_EQ(1252u, plat::AnsiCodePageIn(dir));  // no file
  const struct {
    const char* content;
    uint32_t expected;
  } cases[] = {
      {"932\n", 932}, {" 936 \r\n", 936}, {"1250", 1250},  {"", 1252},     {"abc", 1252},
      {"0", 1252},    {"-5", 1252},       {"70000", 1252}, {"932x", 1252}, {"\n", 1252},
  };
  // A temporary ofstream opens with truncation and is destroyed at the end of its statement,
  // flushing and closing the file, so each read sees exactly the current case's content.
  for (const auto& c : cases) {
    std::ofstream(dir + "/codepage") << c.content;
    // Streaming the content labels a failed expectation with the case that caused it.
    EXPECT_EQ(c.expected, plat::AnsiCodePageIn(dir)) << c.content;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(1252u, plat::AnsiCodePageIn("/nonexistent/dir"));
}

// The same byte 0x82 is a lead byte in 932 and not in 1252, so the answer depends on the code
// page, not on the byte alone.
TEST(CodePage, LeadBytesAndSingleCharacters) {
  EXPECT_TRUE(plat::IsLeadByte(932, 0x82));
  EXPECT_TRUE(plat::IsLeadByte(932, 0xE0));
  EXPECT_FALSE(plat::IsLeadByte(932, 'A'));
  EXPECT_FALSE(plat::IsLeadByte(932, 0xB1));  // half-width katakana: one byte
  EXPECT_FALSE(plat::IsLeadByte(1252, 0x82));
  EXPECT_TRUE(plat::IsLeadByte(936, 0xC4));

  // LocalCharToWide takes the bytes of one character and their count and yields one UTF-16 unit;
  // it returns false for an undefined byte, an incomplete character or an unknown code page.
  char16_t unit = 0;
  const unsigned char euro[] = {0x80};
  EXPECT_TRUE(plat::LocalCharToWide(1252, euro, 1, &unit));
  EXPECT_EQ(0x20AC, unit);
  const unsigned char undefined[] = {0x81};
  EXPECT_FALSE(plat::LocalCharToWide(1252, undefined, 1, &unit));
  const unsigned char hiragana[] = {0x82, 0xA0};
  EXPECT_TRUE(plat::LocalCharToWide(932, hiragana, 2, &unit));
  EXPECT_EQ(0x3042, unit);
  EXPECT_FALSE(plat::LocalCharToWide(932, hiragana, 1, &unit));  // half a character
  EXPECT_FALSE(plat::LocalCharToWide(99999, euro, 1, &unit));    // unknown code page
  // The iconv name is empty for a code page it cannot name, the same 99999 that LocalCharToWide
  // refused above.
  EXPECT_EQ("CP1252", plat::IconvCodePageName(1252));
  EXPECT_EQ("", plat::IconvCodePageName(99999));
}

TEST(CodePage, WideToLocalWritesWholeCharactersAndDefaults) {
  const std::u16string text = u"\u3042A\u0E01\U0001F600";  // あ, A, Thai, an emoji
  bool defaulted = false;
  size_t written = 99;
  EXPECT_EQ(
      5u, plat::WideToLocal(932, text.data(), text.size(), nullptr, 0, '?', &defaulted, &written));
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(0u, written);
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(5u,
            plat::WideToLocal(932, text.data(), text.size(), out, 5, '?', &defaulted, &written));
  EXPECT_EQ(5u, written);
  EXPECT_EQ(std::string("\x82\xA0"
                        "A??"),
            std::string(out, 5));
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(5u, plat::WideToLocal(932, text.data(), text.size(), out, 1, '?', nullptr, &written));
  EXPECT_EQ(0u, written);  // the first character takes two bytes: nothing fits
  EXPECT_EQ('#', out[0]);
  const std::u16string lone =
      u"a\xD800"
      "b";
  EXPECT_EQ(3u, plat::WideToLocal(1252, lone.data(), lone.size(), out, sizeof out, '*', &defaulted,
                                  &written));
  EXPECT_TRUE(defaulted);
  EXPECT_EQ("a*b", std::string(out, 3));
}

}  // namespace
