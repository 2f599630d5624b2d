// The registration table over a real store file: old layouts converted, every point at which
// a conversion or save can stop, add/update/remove rules, a store shut out by another holder,
// records that fit no layout, and the table's bound.
#include "harbord/registrations.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The shared clock of every table built with TestClock. SetUp resets it, and tests move it to set
// the times that entries get.
int64_t g_now = 1700000000;
int64_t TestClock() {
  return g_now;
}

struct Key {
  uint8_t bytes[8];
};
// Bytes b, b+1, …, b+7, so keys made from different start bytes differ.
Key MakeKey(uint8_t b) {
  Key k;
  for (int i = 0; i < 8; ++i) k.bytes[i] = static_cast<uint8_t>(b + i);
  return k;
}

// A table whose store writes stop (fail) after a given number, as a crash would leave them.
class StoppingRegistrations : public ServerRegistrations {
 public:
  // A negative writesAllowed lets every write through.
  StoppingRegistrations(const std::string& path, int writesAllowed)
      : ServerRegistrations(path, TestClock), left_(writesAllowed) {}
  // Counts the writes that passed through to the store since construction or the last Allow.
  int writes = 0;
  void Allow(int writesAllowed) {
    left_ = writesAllowed;
    writes = 0;
  }

 protected:
  // Once writes reaches the allowance, every further write fails without touching the store, as if
  // the process had stopped there. An allowance of 0 keeps the store untouched.
  bool WriteRecord(BagFile& store, uint32_t key, const void* data, uint32_t length) override {
    if (left_ >= 0 && writes >= left_) return false;
    ++writes;
    return ServerRegistrations::WriteRecord(store, key, data, length);
  }

 private:
  int left_;
};

class RegistrationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so pattern becomes the new directory's path.
    char pattern[] = "/tmp/qor-regs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/netdrvr.ini";
    // Reset because tests change g_now.
    g_now = 1700000000;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // An empty store directory again, for the next case of a loop.
  void StartAfresh() {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }

  // Opens read-write at once. The shut-out test holds one of these to keep ServerRegistrations
  // from opening the store.
  std::unique_ptr<BagFile> Open() {
    const bag::StoreParams& p = bag::kNetdrvrStore;
    return std::make_unique<BagFile>(path_.c_str(), 0, p.magic, p.entriesPerBlock, p.maxSize, false,
                                     true);
  }
  // Writes a record directly, bypassing ServerRegistrations and its layout marker.
  void Put(uint32_t key, const Bytes& data) {
    auto store = Open();
    ASSERT_TRUE(store->Write(key, data.data(), static_cast<uint32_t>(data.size())));
  }
  // The record's bytes; nullopt-like empty + present=false when absent.
  bool Get(uint32_t key, Bytes* out) {
    auto store = Open();
    uint32_t length = store->GetLength(key);
    // 0xFFFFFFFF is what GetLength gives for a missing record.
    if (length == 0xFFFFFFFF) return false;
    // At least one byte of room, so an empty record can be read; the resize below trims it back to
    // zero.
    out->assign(length ? length : 1, 0);
    uint32_t room = static_cast<uint32_t>(out->size());
    EXPECT_TRUE(store->Read(key, out->data(), &room));
    out->resize(length);
    return true;
  }

  // An old-layout record (32-bit times) of two servers.
  static Bytes OldRecord() {
    Bytes b;
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(2);
    u32(1111);
    u32(2222);
    for (uint8_t k : {uint8_t{0xA0}, uint8_t{0xB0}}) {
      for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(k + i));
    }
    for (const char* t : {"serverOne", "serverTwo", "sysA::mgr", "sysB"}) {
      b.insert(b.end(), t, t + std::strlen(t) + 1);
    }
    return b;
  }
  // The table that OldRecord decodes to, in the same order.
  static std::vector<ServerRegistration> OldRecordEntries() {
    std::vector<ServerRegistration> t(2);
    t[0].time = 1111;
    t[1].time = 2222;
    std::memcpy(t[0].key, MakeKey(0xA0).bytes, 8);
    std::memcpy(t[1].key, MakeKey(0xB0).bytes, 8);
    t[0].name = "serverOne";
    t[1].name = "serverTwo";
    t[0].path = "sysA::mgr";
    t[1].path = "sysB";
    return t;
  }

  static void ExpectTable(const std::vector<ServerRegistration>& got,
                          const std::vector<ServerRegistration>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].time, want[i].time);
      EXPECT_EQ(0, std::memcmp(got[i].key, want[i].key, 8));
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].path, want[i].path);
    }
  }

  // The store holds the table in the current layout with layout record 2.
  void ExpectStoredCurrent(const std::vector<ServerRegistration>& want) {
    Bytes seven, six;
    ASSERT_TRUE(Get(7, &seven));
    EXPECT_EQ(seven, (Bytes{2, 0, 0, 0}));
    ASSERT_TRUE(Get(6, &six));
    EXPECT_EQ(six, EncodeRegistrationRecord(want));
  }

  std::string dir_;
  std::string path_;
};

TEST_F(RegistrationStore, AnOldLayoutIsReadAndConverted) {
  Put(6, OldRecord());
  ServerRegistrations regs(path_, TestClock);
  // There is no record 7, so Load reads the old layout and converts it during the load itself.
  regs.Load();
  ExpectTable(regs.Entries(), OldRecordEntries());
  EXPECT_TRUE(regs.LastSaveSucceeded());
  ExpectStoredCurrent(OldRecordEntries());
  // A second start reads the converted record as it is.
  ServerRegistrations again(path_, TestClock);
  again.Load();
  ExpectTable(again.Entries(), OldRecordEntries());
}

TEST_F(RegistrationStore, AnEmptyStoreGetsTheLayoutRecordAndNoTable) {
  ServerRegistrations regs(path_, TestClock);
  // A missing record 6 is recognised as an empty table, so only the plain layout record is
  // written.
  regs.Load();
  EXPECT_TRUE(regs.Entries().empty());
  Bytes seven, six;
  ASSERT_TRUE(Get(7, &seven));
  EXPECT_EQ(seven, (Bytes{2, 0, 0, 0}));
  EXPECT_FALSE(Get(6, &six));
}

// A conversion stopped after each of its writes (marker, record, layout), then a fresh
// start: the entries are never read in the wrong layout and the store ends converted.
TEST_F(RegistrationStore, AConversionStoppedAtAnyWriteLosesNothing) {
  // allowed 0 writes nothing; 1 writes the marker only; 2 writes the marker and the new record 6;
  // 3 completes the conversion.
  for (int allowed = 0; allowed <= 3; ++allowed) {
    SCOPED_TRACE(allowed);
    StartAfresh();
    Put(6, OldRecord());
    StoppingRegistrations first(path_, allowed);
    first.Load();
    ExpectTable(first.Entries(), OldRecordEntries());
    // The chain stops at its first failed write, so exactly allowed writes pass.
    EXPECT_EQ(first.writes, allowed);
    EXPECT_EQ(first.LastSaveSucceeded(), allowed == 3);

    // An unhindered start finds no marker or a matching one (old layout) or a changed record 6
    // (current), and then completes the conversion.
    ServerRegistrations second(path_, TestClock);
    second.Load();
    ExpectTable(second.Entries(), OldRecordEntries());
    ExpectStoredCurrent(OldRecordEntries());
  }
}

// A change saved over a record still in the old layout (its conversion never got through),
// stopped after each write: a fresh start reads the table before or after the change, never
// a mixture.
TEST_F(RegistrationStore, ASaveStoppedAtAnyWriteLeavesOneTableOrTheOther) {
  for (int allowed = 0; allowed <= 3; ++allowed) {
    SCOPED_TRACE(allowed);
    StartAfresh();
    Put(6, OldRecord());
    // Zero writes: the conversion inside Load fails, leaving record 6 old and no record 7, as
    // checked next.
    StoppingRegistrations regs(path_, 0);
    regs.Load();
    Bytes six, seven;
    ASSERT_TRUE(Get(6, &six));
    ASSERT_EQ(six, OldRecord());
    ASSERT_FALSE(Get(7, &seven));

    // The save takes the marker path again, since record 7 is not the plain layout.
    regs.Allow(allowed);
    g_now = 5000;
    // The result is not checked, because it is false whenever a write is stopped.
    regs.AddUpdate(MakeKey(0xC0).bytes, "serverThree", "sysC::mgr::n");
    std::vector<ServerRegistration> before = OldRecordEntries();
    std::vector<ServerRegistration> after = before;
    // The new entry, with time 5000 and path "sysC::mgr".
    after.push_back(regs.Entries().back());
    ASSERT_EQ(after.back().name, "serverThree");

    ServerRegistrations fresh(path_, TestClock);
    fresh.Load();
    // With fewer than 2 writes, record 6 still matches the marker (or there is none) and is read
    // as old. From 2 writes on, it holds the new table.
    if (allowed < 2) {
      ExpectTable(fresh.Entries(), before);  // record 6 was not reached
    } else {
      ExpectTable(fresh.Entries(), after);
    }
    // The fresh start's own load finished whatever conversion was pending.
    ExpectStoredCurrent(fresh.Entries());
  }
}

TEST_F(RegistrationStore, AddUpdateMatchesByKeyThenByNameAndPath) {
  ServerRegistrations regs(path_, TestClock);
  regs.Load();
  struct Step {
    const char* what;
    uint8_t key;
    const char* name;
    const char* sender;
    // Expected table after the step: key byte, name, path, time.
    std::vector<std::tuple<uint8_t, const char*, const char*, int64_t>> table;
  };
  // Steps run in order on one table, and each gives the whole table expected after it. The fourth
  // step replaces entry 0x20 in place because its name and path match.
  const std::vector<Step> steps = {
      {"new entry, path cut at the last ::",
       0x10,
       "srvA",
       "sysA::mgr::node",
       {{0x10, "srvA", "sysA::mgr", 100}}},
      {"no :: keeps the whole address",
       0x20,
       "srvB",
       "localnode",
       {{0x10, "srvA", "sysA::mgr", 100}, {0x20, "srvB", "localnode", 101}}},
      {"same key: name and path replaced",
       0x10,
       "srvA2",
       "sysC::x::y",
       {{0x10, "srvA2", "sysC::x", 102}, {0x20, "srvB", "localnode", 101}}},
      {"new key, same name and path: key replaced",
       0x30,
       "srvB",
       "localnode",
       {{0x10, "srvA2", "sysC::x", 102}, {0x30, "srvB", "localnode", 103}}},
      {"same name, other path: appended",
       0x40,
       "srvB",
       "sysD::n",
       {{0x10, "srvA2", "sysC::x", 102},
        {0x30, "srvB", "localnode", 103},
        {0x40, "srvB", "sysD", 104}}},
      {"a :: at the very start does not count",
       0x50,
       "srvE",
       "::lead",
       {{0x10, "srvA2", "sysC::x", 102},
        {0x30, "srvB", "localnode", 103},
        {0x40, "srvB", "sysD", 104},
        {0x50, "srvE", "::lead", 105}}},
  };
  // Each step's time is 100 plus its index, because g_now advances after each step.
  g_now = 100;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Key key = MakeKey(step.key);
    EXPECT_TRUE(regs.AddUpdate(key.bytes, step.name, step.sender));
    ++g_now;
    std::vector<ServerRegistration> want;
    for (const auto& [k, name, path, time] : step.table) {
      ServerRegistration r;
      std::memcpy(r.key, MakeKey(k).bytes, 8);
      r.name = name;
      r.path = path;
      r.time = time;
      want.push_back(r);
    }
    ExpectTable(regs.Entries(), want);
    // Every successful AddUpdate has saved, so the store matches the table after each step.
    ExpectStoredCurrent(want);
  }
}

TEST_F(RegistrationStore, RemoveTakesTheEntryOutAndSaves) {
  ServerRegistrations regs(path_, TestClock);
  regs.Load();
  for (uint8_t k : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
    ASSERT_TRUE(regs.AddUpdate(MakeKey(k).bytes, "s" + std::to_string(k), "n"));
  }
  // An unknown key changes nothing and saves nothing.
  EXPECT_FALSE(regs.Remove(MakeKey(9).bytes));
  EXPECT_TRUE(regs.Remove(MakeKey(2).bytes));
  ASSERT_EQ(regs.Entries().size(), 2u);
  EXPECT_EQ(regs.Entries()[0].name, "s1");
  EXPECT_EQ(regs.Entries()[1].name, "s3");
  ExpectStoredCurrent(regs.Entries());
  EXPECT_TRUE(regs.Remove(MakeKey(1).bytes));
  EXPECT_TRUE(regs.Remove(MakeKey(3).bytes));
  // Removing the last entry still saves, and record 6 becomes the count 0 alone.
  ExpectStoredCurrent({});
  Bytes six;
  ASSERT_TRUE(Get(6, &six));
  EXPECT_EQ(six, (Bytes{0, 0, 0, 0}));
}

TEST_F(RegistrationStore, ARecordThatFitsNoLayoutIsLeftAsItIs) {
  struct Case {
    const char* what;
    bool withLayoutRecord;
  };
  for (const Case& c : {Case{"old layout expected", false}, Case{"current expected", true}}) {
    SCOPED_TRACE(c.what);
    StartAfresh();
    Bytes junk = OldRecord();
    junk.pop_back();  // the last text loses its NUL
    Put(6, junk);
    // With record 7 present, record 6 is parsed in the current layout; without it, in the old one.
    // The junk fits neither.
    if (c.withLayoutRecord) Put(7, Bytes{2, 0, 0, 0});
    ServerRegistrations regs(path_, TestClock);
    // Record 6 is kept as found, and no record 7 is created where there was none.
    regs.Load();
    EXPECT_TRUE(regs.Entries().empty());
    Bytes six, seven;
    ASSERT_TRUE(Get(6, &six));
    EXPECT_EQ(six, junk);
    EXPECT_EQ(Get(7, &seven), c.withLayoutRecord);
    // The first registration replaces it, in the current layout.
    ASSERT_TRUE(regs.AddUpdate(MakeKey(1).bytes, "fresh", "a::b"));
    ServerRegistrations again(path_, TestClock);
    again.Load();
    ExpectTable(again.Entries(), regs.Entries());
    ExpectStoredCurrent(regs.Entries());
  }
}

TEST_F(RegistrationStore, AStoreShutOutAtStartIsNotWrittenOverLater) {
  {
    // Seeds the store with one saved entry.
    ServerRegistrations seed(path_, TestClock);
    seed.Load();
    ASSERT_TRUE(seed.AddUpdate(MakeKey(1).bytes, "stored", "sysA::mgr::n"));
  }
  auto holder = Open();  // another holder keeps writers out
  ASSERT_TRUE(holder->IsOpen());
  ServerRegistrations regs(path_, TestClock);
  // The store does not open, so loaded_ stays false and the table stays empty.
  regs.Load();
  // Load is retried and fails again, so the entry stays in memory only and the save fails.
  EXPECT_FALSE(regs.AddUpdate(MakeKey(2).bytes, "meanwhile", "n2"));
  EXPECT_FALSE(regs.LastSaveSucceeded());
  holder.reset();
  // The next change finds the store again: what it held and what came meanwhile are both kept.
  ASSERT_TRUE(regs.AddUpdate(MakeKey(3).bytes, "later", "n3"));
  // The stored entry comes first, then the one merged from memory, then the newest.
  ASSERT_EQ(regs.Entries().size(), 3u);
  EXPECT_EQ(regs.Entries()[0].name, "stored");
  EXPECT_EQ(regs.Entries()[1].name, "meanwhile");
  EXPECT_EQ(regs.Entries()[2].name, "later");
  ExpectStoredCurrent(regs.Entries());
}

TEST_F(RegistrationStore, RefusedRegistrationsChangeNothing) {
  ServerRegistrations regs(path_, TestClock);
  regs.Load();
  const std::string tooLong(ServerRegistrations::kMaxTextLength + 1, 'n');
  // The name is one byte over kMaxTextLength.
  EXPECT_FALSE(regs.AddUpdate(MakeKey(1).bytes, tooLong, "node"));
  // The address is cut at its last "::" first, which leaves kMaxTextLength + 1 bytes, still too
  // long.
  EXPECT_FALSE(regs.AddUpdate(MakeKey(1).bytes, "name", tooLong + "::node"));
  EXPECT_TRUE(regs.Entries().empty());
  Bytes six;
  // The refusals saved nothing; Load wrote only record 7.
  EXPECT_FALSE(Get(6, &six));

  // A 300-character store path is longer than kMaxPathLength, so the store never opens and the
  // save fails.
  ServerRegistrations longPath(std::string(300, 'p'), TestClock);
  longPath.Load();
  EXPECT_FALSE(longPath.AddUpdate(MakeKey(1).bytes, "name", "node"));
}

TEST_F(RegistrationStore, AFullTableMakesTheOldestEntryGiveWay) {
  ServerRegistrations regs(path_, TestClock);
  regs.Load();
  std::vector<ServerRegistration> seed;
  for (size_t i = 0; i < ServerRegistrations::kMaxEntries; ++i) {
    ServerRegistration r;
    // Each key is i in its low 4 bytes with zeros after, so all keys are distinct and none matches
    // MakeKey(0xEE).
    plat::StoreLe32(r.key, static_cast<uint32_t>(i));
    r.name = "s" + std::to_string(i);
    r.path = "p";
    r.time = i == 7 ? 5 : 1000 + static_cast<int64_t>(i);  // entry 7 is the oldest
    seed.push_back(r);
  }
  Put(6, EncodeRegistrationRecord(seed));
  ServerRegistrations full(path_, TestClock);
  full.Load();
  ASSERT_EQ(full.Entries().size(), ServerRegistrations::kMaxEntries);
  // With no key match and no name-and-path match in a full table, entry 7 (time 5) gives way in
  // its own slot.
  ASSERT_TRUE(full.AddUpdate(MakeKey(0xEE).bytes, "newcomer", "p"));
  ASSERT_EQ(full.Entries().size(), ServerRegistrations::kMaxEntries);
  EXPECT_EQ(full.Entries()[7].name, "newcomer");
  // Its neighbour is untouched, because eviction keeps the table's order.
  EXPECT_EQ(full.Entries()[8].name, "s8");
}

}  // namespace
