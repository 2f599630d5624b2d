// The global atom table in one process: references, case, bad names and a damaged table.
// Two processes adding at once are in tests/.
#include "platform/atoms.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/runtime.h"

namespace {

TEST(Atoms, AddFindNameAndDeleteCountReferences) {
  uint16_t atom = plat::GlobalAddAtom("Response File");
  ASSERT_GE(atom, 0xC000);
  // Another spelling of the same name returns the same atom and counts a second reference.
  EXPECT_EQ(plat::GlobalAddAtom("RESPONSE FILE"), atom) << "names match without ASCII case";
  EXPECT_EQ(plat::GlobalFindAtom("response file"), atom);
  std::string name;
  ASSERT_TRUE(plat::GlobalGetAtomName(atom, &name));
  EXPECT_EQ(name, "Response File") << "the first spelling is kept";

  uint16_t other = plat::GlobalAddAtom("another");
  EXPECT_NE(other, atom);

  EXPECT_TRUE(plat::GlobalDeleteAtom(atom));
  // Two adds made two references, so the first delete leaves the atom in place.
  EXPECT_EQ(plat::GlobalFindAtom("Response File"), atom) << "one reference is left";
  EXPECT_TRUE(plat::GlobalDeleteAtom(atom));
  EXPECT_EQ(plat::GlobalFindAtom("Response File"), 0);
  EXPECT_FALSE(plat::GlobalGetAtomName(atom, &name));
  EXPECT_FALSE(plat::GlobalDeleteAtom(atom));

  // A freed slot is used again.
  EXPECT_EQ(plat::GlobalAddAtom("third"), atom);
  EXPECT_EQ(plat::GlobalFindAtom("another"), other);
}

TEST(Atoms, BadNamesAndAtomsAreRefused) {
  std::string name;
  EXPECT_EQ(plat::GlobalAddAtom(nullptr), 0);
  EXPECT_EQ(plat::GlobalAddAtom(""), 0);
  // 256 bytes is over the 255-byte limit; 255 is accepted below.
  EXPECT_EQ(plat::GlobalAddAtom(std::string(256, 'x').c_str()), 0);
  uint16_t longest = plat::GlobalAddAtom(std::string(255, 'x').c_str());
  ASSERT_NE(longest, 0);
  ASSERT_TRUE(plat::GlobalGetAtomName(longest, &name));
  EXPECT_EQ(name, std::string(255, 'x'));
  // A shorter name never matches, even when it is a prefix: lengths must be equal.
  EXPECT_EQ(plat::GlobalFindAtom(std::string(254, 'x').c_str()), 0);
  // 0, 1 and 0xBFFF lie below the first atom; 0xFFFF is a valid number but has no record.
  for (uint16_t atom : {0, 1, 0xBFFF, 0xFFFF}) {
    EXPECT_FALSE(plat::GlobalGetAtomName(atom, &name)) << atom;
    EXPECT_FALSE(plat::GlobalDeleteAtom(atom)) << atom;
  }
  EXPECT_FALSE(plat::GlobalGetAtomName(longest, nullptr));
}

TEST(Atoms, ADamagedTableReadsAsFreeSlotsWithoutCrashing) {
  {
    // ofstream truncates, so the table holds only these bytes and earlier atoms are gone.
    std::ofstream table(plat::RuntimeSubdir("atoms") + "/table", std::ios::binary);
    // One record of junk with an impossible reference count, then a torn record.
    std::string junk(260, '\xff');
    // Byte 4 is the length after the 4-byte reference count; with length 0, Read treats the record
    // as free even though its count is 0xFFFFFFFF.
    junk[4] = 0;  // length 0: not a live record
    table << junk << std::string(100, '\x07');
  }
  uint16_t atom = plat::GlobalAddAtom("fresh");
  ASSERT_EQ(atom, 0xC000) << "the junk record counts as free";
  std::string name;
  ASSERT_TRUE(plat::GlobalGetAtomName(atom, &name));
  EXPECT_EQ(name, "fresh");
  uint16_t next = plat::GlobalAddAtom("next");
  // The 100-byte record fails as a short read, so FreeSlot returns 1 as the end, and the full
  // 260-byte write replaces it.
  EXPECT_EQ(next, 0xC001) << "the torn record is overwritten whole";
  ASSERT_TRUE(plat::GlobalGetAtomName(next, &name));
  EXPECT_EQ(name, "next");
}

}  // namespace
