// The stored registration record in both layouts and the reply item: exact layouts built by
// hand, round trips, and records cut or padded anywhere are refused without reading past them.
#include "harbord/registration_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutText(Bytes* b, const char* text) {
  b->insert(b->end(), text, text + std::strlen(text) + 1);
}

ServerRegistration Reg(int64_t time, uint8_t keyByte, const char* name, const char* path) {
  ServerRegistration r;
  r.time = time;
  for (int i = 0; i < 8; ++i) r.key[i] = static_cast<uint8_t>(keyByte + i);
  r.name = name;
  r.path = path;
  return r;
}

void ExpectSame(const ServerRegistration& a, const ServerRegistration& b) {
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(0, std::memcmp(a.key, b.key, 8));
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.path, b.path);
}

// Two entries written by hand in either layout: the later one's time needs 64 bits.
Bytes HandBuilt(bool old) {
  Bytes b;
  PutU32(&b, 2);
  if (old) {
    PutU32(&b, 1000);
    PutU32(&b, 2000);
  } else {
    PutU32(&b, 1000);
    PutU32(&b, 0);
    PutU32(&b, 2000);
    PutU32(&b, 1);
  }
  for (uint8_t k : {uint8_t{0x10}, uint8_t{0x20}}) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(k + i));
  }
  PutText(&b, "alpha");
  PutText(&b, "");
  PutText(&b, "sysA::mgr");
  PutText(&b, "local");
  return b;
}

TEST(RegistrationRecord, BothLayoutsReadAsWrittenByHand) {
  for (bool old : {true, false}) {
    SCOPED_TRACE(old ? "old" : "current");
    const Bytes record = HandBuilt(old);
    std::vector<ServerRegistration> table;
    ASSERT_TRUE(ParseRegistrationRecord(
        record.data(), record.size(), old ? RegistrationLayout::kOld : RegistrationLayout::kCurrent,
        &table));
    ASSERT_EQ(table.size(), 2u);
    ExpectSame(table[0], Reg(1000, 0x10, "alpha", "sysA::mgr"));
    ExpectSame(table[1], Reg(old ? 2000 : 2000 + (int64_t{1} << 32), 0x20, "", "local"));
    if (!old) EXPECT_EQ(EncodeRegistrationRecord(table), record);
  }
}

TEST(RegistrationRecord, EmptyTableIsTheCountZeroAlone) {
  EXPECT_EQ(EncodeRegistrationRecord({}), (Bytes{0, 0, 0, 0}));
  std::vector<ServerRegistration> table{Reg(1, 1, "stale", "x")};
  const Bytes zero{0, 0, 0, 0};
  ASSERT_TRUE(ParseRegistrationRecord(zero.data(), zero.size(), RegistrationLayout::kOld, &table));
  EXPECT_TRUE(table.empty());
}

TEST(RegistrationRecord, RecordsThatDoNotFitAreRefusedAndLeaveTheTable) {
  const std::vector<ServerRegistration> before{Reg(5, 5, "kept", "kept")};
  for (bool old : {true, false}) {
    const RegistrationLayout layout = old ? RegistrationLayout::kOld : RegistrationLayout::kCurrent;
    const Bytes good = HandBuilt(old);
    std::vector<Bytes> bad;
    // Every cut-off prefix, one byte too many, a missing last NUL, counts too large.
    for (size_t n = 0; n < good.size(); ++n) bad.emplace_back(good.begin(), good.begin() + n);
    bad.push_back(good);
    bad.back().push_back(0);
    bad.push_back(good);
    bad.back().back() = 'x';
    for (uint32_t count : {3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
      bad.push_back(good);
      for (int i = 0; i < 4; ++i) bad.back()[i] = static_cast<uint8_t>(count >> (8 * i));
    }
    for (const Bytes& record : bad) {
      SCOPED_TRACE(::testing::Message() << (old ? "old " : "current ") << record.size());
      // A copy of exactly the record's size on the heap, so that any read past it is caught
      // by the sanitizer build.
      std::unique_ptr<uint8_t[]> exact(new uint8_t[record.size() ? record.size() : 1]);
      if (!record.empty()) std::memcpy(exact.get(), record.data(), record.size());
      std::vector<ServerRegistration> table = before;
      EXPECT_FALSE(ParseRegistrationRecord(exact.get(), record.size(), layout, &table));
      ASSERT_EQ(table.size(), 1u);
      ExpectSame(table[0], before[0]);
    }
  }
}

TEST(RegistrationItem, LayoutLengthAndRoundTrip) {
  ServerRegistration reg = Reg((int64_t{3} << 32) + 0x01020304, 0x30, "srv", "sysB::mgr");
  const Bytes item = EncodeRegistrationItem(reg);
  ASSERT_EQ(item.size(), reg.name.size() + reg.path.size() + 14);
  Bytes expected{0x04, 0x03, 0x02, 0x01};
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(0x30 + i));
  PutText(&expected, "srv");
  PutText(&expected, "sysB::mgr");
  EXPECT_EQ(item, expected);

  ServerRegistration back;
  ASSERT_TRUE(ParseRegistrationItem(item.data(), item.size(), &back));
  reg.time = 0x01020304;  // only the low half travels
  ExpectSame(back, reg);
  for (size_t n = 0; n < item.size(); ++n) {
    EXPECT_FALSE(ParseRegistrationItem(item.data(), n, &back)) << n;
  }
}

}  // namespace
