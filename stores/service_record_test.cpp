// The service configuration record byte by byte: fields at their offsets, read within their
// own width, reserved bytes kept, and flags by name both ways.
#include "stores/service_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the name at 8, the gatherer name at 38, the arguments at 68 and the flags at 173.
TEST(ServiceRecord, FieldsLandAtTheirOffsets) {
  ServiceRecord record;
  ASSERT_TRUE(record.setName("QORAgent"));
  ASSERT_TRUE(record.setGathererName("agent.exe"));
  ASSERT_TRUE(record.setArguments("/N:\"a b\" /L:5"));
  record.setFlags(SVC_AUTOSTART | SVC_MINIMIZED);
  const uint8_t* b = record.bytes();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 8)), "QORAgent");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 38)), "agent.exe");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 68)), "/N:\"a b\" /L:5");
  // AUTOSTART 0x100 | MINIMIZED 0x004 is 0x104, stored low byte first.
  const uint8_t flags[] = {0x04, 0x01, 0x00, 0x00};
  EXPECT_EQ(memcmp(b + 173, flags, 4), 0);
  // Bytes before the name (0, 7), after the flags (177) and the last byte (192) stay zero.
  for (size_t i : {0, 7, 177, 192}) EXPECT_EQ(b[i], 0) << i;
  // Setting a shorter text clears what the longer one left.
  ASSERT_TRUE(record.setName("x"));
  // Bytes 9..37 are the name field after "x" and its NUL.
  for (size_t i = 9; i < 38; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(ServiceRecord, TextsMustLeaveRoomForTheirNul) {
  ServiceRecord record;
  ASSERT_TRUE(record.setName("prior"));
  struct Case {
    size_t width;
    bool (ServiceRecord::*set)(const std::string&);
  };
  // Member pointers run the same width checks on each of the three text fields.
  const Case cases[] = {{ServiceRecord::kNameWidth, &ServiceRecord::setName},
                        {ServiceRecord::kGathererNameWidth, &ServiceRecord::setGathererName},
                        {ServiceRecord::kArgumentsWidth, &ServiceRecord::setArguments}};
  for (const Case& c : cases) {
    // width-1 characters fit and width do not; an embedded NUL is refused whatever the length.
    EXPECT_TRUE((record.*c.set)(std::string(c.width - 1, 'a'))) << c.width;
    EXPECT_FALSE((record.*c.set)(std::string(c.width, 'b'))) << c.width;
    EXPECT_FALSE((record.*c.set)(std::string("a\0b", 3))) << c.width;
  }
  // Holds 29 'a' from the accepted call, showing the two refused calls after it left the field
  // alone.
  EXPECT_EQ(record.name(), std::string(29, 'a')) << "a refused text changed the field";
  EXPECT_EQ(record.arguments(), std::string(104, 'a'));
}

TEST(ServiceRecord, StoredBytesAreReadWithinEachFieldsWidth) {
  // A record without any NUL: every text stops at the end of its own field.
  std::vector<uint8_t> stored(200, 'z');
  // Bytes 0..7 are given nonzero values to show that bytes outside the fields are kept.
  for (size_t i = 0; i < 8; ++i) stored[i] = static_cast<uint8_t>(0xA0 + i);
  // The flag bytes 01 01 00 80 read little-endian as 0x80000101.
  stored[173] = 0x01;
  stored[174] = 0x01;
  stored[175] = 0x00;
  stored[176] = 0x80;
  ServiceRecord record = ServiceRecord::FromBytes(stored.data(), stored.size());
  // With no NUL anywhere, each text is its field's full width of 'z'.
  EXPECT_EQ(record.name(), std::string(30, 'z'));
  EXPECT_EQ(record.gathererName(), std::string(30, 'z'));
  EXPECT_EQ(record.arguments(), std::string(105, 'z'));
  EXPECT_EQ(record.flags(), 0x80000101u);
  // The 200-byte input is cut to 193 bytes, reserved bytes included.
  EXPECT_EQ(memcmp(record.bytes(), stored.data(), ServiceRecord::kSize), 0) << "bytes not kept";

  // A short record is zero-filled; none at all is an empty record.
  ServiceRecord shortRecord = ServiceRecord::FromBytes("\0\0\0\0\0\0\0\0svc", 11);
  // Eight zero bytes come before "svc" at the name offset; the zero fill after it ends the text.
  EXPECT_EQ(shortRecord.name(), "svc");
  EXPECT_EQ(shortRecord.flags(), 0u);
  EXPECT_EQ(ServiceRecord::FromBytes(nullptr, 50).name(), "");
}

TEST(ServiceRecord, FlagsByNameBothWays) {
  struct Case {
    const char* text;
    uint32_t flags;
  };
  const Case cases[] = {
      {"AUTOSTART", SVC_AUTOSTART},
      {"svc_adopt|Preloaded", SVC_ADOPT | SVC_PRELOADED},
      {"MINIMIZED, NOLIST + HIDDEN BUILTIN", SVC_MINIMIZED | SVC_NOLIST | SVC_HIDDEN | SVC_BUILTIN},
      {"0x200|AUTOSTART", 0x300},
      {"16", SVC_NOLIST},
      {"", 0},
      {"0", 0},
  };
  for (const Case& c : cases) {
    // Non-zero start values show that the parse really wrote the result.
    uint32_t flags = 0xDEAD;
    ASSERT_TRUE(ParseServiceFlags(c.text, &flags)) << c.text;
    EXPECT_EQ(flags, c.flags) << c.text;
    uint32_t back = 0;
    // Formatting and parsing again must give back the same bits.
    ASSERT_TRUE(ParseServiceFlags(FormatServiceFlags(flags), &back)) << FormatServiceFlags(flags);
    EXPECT_EQ(back, flags) << FormatServiceFlags(flags);
  }
  EXPECT_EQ(FormatServiceFlags(SVC_AUTOSTART | SVC_ADOPT), "ADOPT|AUTOSTART");
  EXPECT_EQ(FormatServiceFlags(0x80000002u), "PRELOADED|0x80000000");
  EXPECT_EQ(FormatServiceFlags(0), "0");
  // The words are a misspelling, a negative number, a number over 32 bits, a bare prefix, and a
  // name split by a blank into two unknown words.
  for (const char* bad : {"AUTOSTRT", "-1", "0x100000000", "SVC_", "auto start"}) {
    uint32_t flags = 7;
    EXPECT_FALSE(ParseServiceFlags(bad, &flags)) << bad;
  }
}

}  // namespace
