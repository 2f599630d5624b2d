// Reading a listing request: the registration parameter, the options and the class-check
// requests, including parameters cut short anywhere. Every parameter is handed over in a heap
// block of exactly its size, so the sanitizer build catches any read past it.
#include "harbord/listing_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Parameters as exact heap blocks, kept alive with their views.
class Parms {
 public:
  // Copies the bytes into a heap block of exactly their size, so the sanitizer catches any read
  // past it. An empty string still gets a one-byte block, keeping the pointer non-null while its
  // view has length 0. Returns *this so parameters can be chained in order.
  Parms& Add(const std::string& bytes) {
    blocks_.emplace_back(new uint8_t[bytes.size() ? bytes.size() : 1]);
    std::memcpy(blocks_.back().get(), bytes.data(), bytes.size());
    views_.push_back(ParmView{blocks_.back().get(), static_cast<uint32_t>(bytes.size())});
    return *this;
  }
  const std::vector<ParmView>& views() const { return views_; }

 private:
  // Owns the memory that views_ point into: the views stay valid only while this Parms lives.
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<ParmView> views_;
};

// Exactly the 8 bytes that ParseListingRequest needs for keyComplete.
const std::string kKey("K1234567", 8);

// Builds a class-check parameter: tag and count little-endian, then each text with its NUL.
// Check(0x03FF, 2, {...}) begins FF 03 02 00. For a CIM tag the first text is read as the
// namespace, not as a class name.
std::string Check(uint16_t tag, uint16_t count, const std::vector<std::string>& texts) {
  std::string b;
  b += static_cast<char>(tag & 0xFF);
  b += static_cast<char>(tag >> 8);
  b += static_cast<char>(count & 0xFF);
  b += static_cast<char>(count >> 8);
  for (const std::string& t : texts) b += t + '\0';
  return b;
}

TEST(ListingRequest, RegistrationParameter) {
  struct Case {
    const char* what;
    std::string parm;
    bool registers, keyComplete;
    std::string name;
  };
  // "name without its NUL" shows that the server name runs to the parameter's end. "shorter than
  // the key" still registers but has keyComplete false.
  const std::vector<Case> cases = {
      {"empty", "", false, false, ""},
      {"shorter than the key", "K12", true, false, ""},
      {"key alone", kKey, true, true, ""},
      {"key and name", kKey + std::string("srv\0", 4), true, true, "srv"},
      {"name without its NUL", kKey + "srv", true, true, "srv"},
      {"name ends at the first NUL", kKey + std::string("a\0b\0", 4), true, true, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parms parms;
    parms.Add(c.parm);
    const ListingRequest r = ParseListingRequest(parms.views());
    EXPECT_EQ(r.registers, c.registers);
    EXPECT_EQ(r.keyComplete, c.keyComplete);
    EXPECT_EQ(r.serverName, c.name);
    if (c.keyComplete) EXPECT_EQ(0, std::memcmp(r.key, kKey.data(), 8));
  }
  // With no parameters at all, nothing registers.
  EXPECT_FALSE(ParseListingRequest({}).registers);
}

TEST(ListingRequest, ExtendedModeNeedsEightOptionBytesWithBitZero) {
  struct Case {
    std::string options;
    bool extended;
  };
  const std::vector<Case> cases = {
      {"", false},
      {std::string("\x01\0\0\0\0\0\0", 7), false},
      {std::string("\x01\0\0\0\0\0\0\0", 8), true},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 9), true},
      {std::string("\x02\0\0\0\0\0\0\0", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.size());
    Parms parms;
    // Parameter 0 is empty, so the options sit in parameter 1. The 9-byte case shows that more
    // than 8 bytes still counts; the 0x02 case shows that only bit 0 matters.
    parms.Add("").Add(c.options);
    EXPECT_EQ(ParseListingRequest(parms.views()).extended, c.extended);
  }
}

TEST(ListingRequest, ClassChecksKeepTheirOrderAndShortOnesAreMarked) {
  Parms parms;
  parms.Add("").Add("");
  parms.Add(Check(0x03FF, 2, {"root/probe", "Alpha", "Beta"}));  // complete CIM
  parms.Add(Check(0x1234, 1, {"ignored"}));                      // other tag: left out
  // Three bytes are fewer than tag and count, so ReadClassCheck drops the parameter entirely.
  parms.Add(std::string("\xFF\x05\x01", 3));                     // too short for the count
  parms.Add(Check(0x05FF, 3, {"Disk", "Memory"}));               // one name missing
  // Cut to FF 05 01 00 "Disk" with no NUL, so taking the one name fails.
  parms.Add(Check(0x05FF, 1, {"Disk"}).substr(0, 8));            // last name without NUL
  // After "ns" no bytes are left, so 0xFFFF fails the count check before any name is read.
  parms.Add(Check(0x03FF, 0xFFFF, {"ns"}));                      // count far beyond the bytes
  parms.Add(Check(0x05FF, 2, {"Disk", "Memory"}));               // complete DMI

  const ListingRequest r = ParseListingRequest(parms.views());
  // Seven check parameters minus the 0x1234 one and the 3-byte one leave 5, in their order.
  ASSERT_EQ(r.classChecks.size(), 5u);
  const ClassCheckRequest& cim = r.classChecks[0];
  EXPECT_EQ(cim.tag, kCimCheckTag);
  EXPECT_EQ(cim.count, 2);
  EXPECT_TRUE(cim.complete);
  EXPECT_EQ(cim.nameSpace, "root/probe");
  EXPECT_EQ(cim.classNames, (std::vector<std::string>{"Alpha", "Beta"}));

  // Incomplete requests have their names cleared. For index 1, the two names already taken are
  // dropped too.
  for (int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(r.classChecks[i].complete);
    EXPECT_TRUE(r.classChecks[i].classNames.empty());
  }
  // The count is kept even when incomplete, since the reply still carries that many zero bytes.
  EXPECT_EQ(r.classChecks[1].count, 3);
  EXPECT_EQ(r.classChecks[3].count, 0xFFFF);

  const ClassCheckRequest& dmi = r.classChecks[4];
  EXPECT_EQ(dmi.tag, kDmiCheckTag);
  EXPECT_TRUE(dmi.complete);
  EXPECT_EQ(dmi.classNames, (std::vector<std::string>{"Disk", "Memory"}));
}

}  // namespace
