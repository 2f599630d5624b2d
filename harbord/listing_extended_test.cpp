// The listing's non-service items: the extended mode's item and system record built against
// hand-made bytes, and the profile items
// and class-check results with the stand-in sibling libraries present and absent.
#include "harbord/listing_extended.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harbord/sibling_probes.h"
#include "text/packed_unicode.h"
#include "text/str.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The packed form of the 16-bit units, unit by unit: the record must carry the name's
// characters, not its local bytes.
Bytes Packed(const std::u16string& units) {
  // Each unit is packed on its own into a buffer of kMaxPackedUnitBytes, and only the count
  // PackUnit returns is appended.
  Bytes out;
  for (char16_t u : units) {
    unsigned char bytes[kMaxPackedUnitBytes];
    out.insert(out.end(), bytes, bytes + PackUnit(u, bytes));
  }
  return out;
}

// Appends v low byte first, matching the record's little-endian fields, so 1 becomes 01 00 00 00.
void PutU32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Converts local text with UnicodeStr as SystemRecord does; used for the namespace and class names
// of the requests.
std::string PackLocal(const char* local) {
  UnicodeStr text(local, 0);
  return text.text();
}

TEST(ListingItems, ExtendedServiceAndProfileItems) {
  // Tag 0x01FF appears as FF 01 because it is stored little-endian; an empty name leaves only the
  // tag and the NUL.
  EXPECT_EQ(ExtendedServiceItem("Echo"), (Bytes{0xFF, 0x01, 'E', 'c', 'h', 'o', 0}));
  EXPECT_EQ(ExtendedServiceItem(""), (Bytes{0xFF, 0x01, 0}));
  EXPECT_EQ(ProfileItem(0, "P"), (Bytes{0xFF, 0x07, 'P', 0}));
  EXPECT_EQ(ProfileItem(1, "Q"), (Bytes{0xFF, 0x08, 'Q', 0}));
}

TEST(ListingItems, SystemRecordLayout) {
  struct Case {
    const char* what;
    std::string localName;
    std::u16string units;
    int32_t version, prodVersion;
    bool dizEze;
    uint32_t wantProd;
  };
  // The cases cover a name beyond ASCII, where local and packed bytes may differ, an empty name,
  // and a zero product version that falls back to the version.
  const std::vector<Case> cases = {
      {"plain name", "HOST1", u"HOST1", 610100000, 620000000, true, 620000000},
      {"name beyond ASCII", "h\xE9t\xFF", u"h\u00E9t\u00FF", 7, 8, false, 8},
      {"empty name: just the NUL", "", u"", 5, 9, false, 9},
      {"no product version: the version", "x", u"x", 610100000, 0, true, 610100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected record is built field by field in layout order, not from SystemRecord's own
    // offsets.
    Bytes want{0xFF, 0x02};
    PutU32(&want, static_cast<uint32_t>(c.version));
    PutU32(&want, c.dizEze ? 2 : 1);
    const Bytes name = Packed(c.units);
    want.insert(want.end(), name.begin(), name.end());
    want.push_back(0);
    PutU32(&want, c.wantProd);
    PutU32(&want, 0);
    EXPECT_EQ(SystemRecord(c.version, c.dizEze, c.localName, c.prodVersion), want);
  }
}

TEST(ListingItems, ComputerNameIsTheHostNameAtMostFifteenCharacters) {
  char host[256] = {};
  // One byte less than the buffer is passed so the zeroed last byte always ends the string; the
  // expectation then cuts it to kComputerNameMax characters.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = ListingComputerName();
  EXPECT_EQ(name, std::string(host).substr(0, kComputerNameMax));
}

class SiblingLibraries : public ::testing::Test {
 protected:
  // present_ loads from QOR_SIBLING_FIXTURE_DIR; absent_ points at a directory that does not
  // exist.
  SiblingProbes present_{QOR_SIBLING_FIXTURE_DIR};
  SiblingProbes absent_{"/nonexistent-sibling-dir"};
};

TEST_F(SiblingLibraries, ProfileItemsComeOutKindZeroFirstAndOutliveTheLibrary) {
  // The stand-in wipes its names when it is unloaded: intact names were copied in time.
  const std::vector<Bytes> items = ProfileItems(present_);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], ProfileItem(0, "ProfileAlpha"));
  EXPECT_EQ(items[1], ProfileItem(0, "ProfileBeta"));
  EXPECT_EQ(items[2], ProfileItem(1, "ProfileGamma"));
  // With no libraries, no profile item is made at all.
  EXPECT_TRUE(ProfileItems(absent_).empty());
}

TEST_F(SiblingLibraries, ClassCheckResultItems) {
  ClassCheckRequest cim;
  cim.tag = kCimCheckTag;
  cim.count = 4;
  cim.complete = true;
  cim.nameSpace = PackLocal("root/probe");
  for (const char* n : {"Beta",
                        ("Gr\xF6\xDF"
                         "e"),
                        "Nope", "Alpha"})
    cim.classNames.push_back(PackLocal(n));

  ClassCheckRequest dmi;
  dmi.tag = kDmiCheckTag;
  dmi.count = 3;
  dmi.complete = true;
  for (const char* n : {"Memory",
                        ("Gr\xF6\xDF"
                         "e"),
                        "x"})
    dmi.classNames.push_back(PackLocal(n));

  // The same class names under another namespace: even with the libraries present, every result
  // byte stays zero.
  ClassCheckRequest otherNameSpace = cim;
  otherNameSpace.nameSpace = PackLocal("root/other");
  // Marked incomplete and emptied of names, so only the tag is written while the item keeps DMI's
  // count + 3 size.
  ClassCheckRequest incomplete = dmi;
  incomplete.complete = false;
  incomplete.classNames.clear();

  struct Case {
    const char* what;
    const ClassCheckRequest* request;
    Bytes withLibraries;
  };
  const std::vector<Case> cases = {
      {"CIM", &cim, {0xFF, 0x03, 3, 2, 0, 1}},
      {"CIM, other namespace", &otherNameSpace, {0xFF, 0x03, 0, 0, 0, 0}},
      {"DMI, last byte stays zero", &dmi, {0xFF, 0x05, 3, 2, 0, 0}},
      {"DMI, names missing", &incomplete, {0xFF, 0x05, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ClassCheckResultItem(*c.request, present_), c.withLibraries);
    // Without the libraries each item keeps its size and tag, and every result byte stays zero.
    Bytes zeros(c.withLibraries.size(), 0);
    zeros[0] = c.withLibraries[0];
    zeros[1] = c.withLibraries[1];
    EXPECT_EQ(ClassCheckResultItem(*c.request, absent_), zeros);
  }
}

}  // namespace
