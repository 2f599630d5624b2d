// Distributed configuration records: the byte layouts read from disk and from peers, and the
// store itself over a real bag file, with its notices caught by a recording bus.
#include "stores/dist_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "noderuntime/command.h"
#include "stores/bag_format.h"
#include "stores/bag_test_support.h"
#include "stores/dist_config_format.h"
#include "testsupport/dcfg_test_bytes.h"

namespace {

using dcfg::Hash;
using dcfg::RecordHeader;
using dcfg::Scope;
using namespace dcfgtest;

// The all-zero scope, whose records count in every scope's hash and answer gets for other scopes.
const Scope kZero{};

// A handler's return code and output items, copied out before the Command goes away.
struct Reply {
  uint32_t rc;
  std::vector<Bytes> items;
};

// Stands in for the bus: records every notice and knows which nodes are present.
class RecordingPeers : public DistConfigPeers {
 public:
  struct Posted {
    uint32_t code;
    std::string to;
    std::vector<Bytes> parms;
  };
  // Only nodes a test puts in `present` count as on the bus; none do until a test sets them.
  bool NodePresent(const char* node) override { return present.count(node) != 0; }
  // Copies code, destination and input parameters, then deletes the command, because Post takes
  // ownership in every case.
  void Post(Command* command) override {
    Posted p{command->CommandCode(), command->DestinationAddress(), {}};
    for (uint32_t i = 0; i < command->InputParmCount(); ++i) {
      const auto* b = static_cast<const uint8_t*>(command->InputParm(i));
      p.parms.emplace_back(b, b + command->InputParmLength(i));
    }
    posted.push_back(std::move(p));
    delete command;
  }
  std::set<std::string> present;
  std::vector<Posted> posted;
};

// Global because LogSink is a plain function pointer with no context argument.
std::vector<std::string> g_log;
void CaptureLog(const char* line) {
  g_log.push_back(line);
}

class DistConfigTest : public bagtest::ScratchDir {
 protected:
  // Each test starts with an empty log and a store opened on dcfgmgr.dat in its scratch directory.
  void SetUp() override {
    ScratchDir::SetUp();
    g_log.clear();
    Reopen();
  }
  void Reopen() {
    // The old store is destroyed before the new one is built, so two stores never exist at once.
    mgr_.reset();
    mgr_ = std::make_unique<DistConfigMgr>(StorePath(), &peers_, &CaptureLog);
  }
  std::string StorePath() const { return Path("dcfgmgr.dat"); }

  // The destination address stands for the sending node, "Peer" by default; subscriptions and
  // notices go by it. Codes 771, 773 and any other go to SubscribeRecord, which picks by the code.
  Reply Run(uint32_t code, const std::vector<Bytes>& parms, const char* from = "Peer") {
    Command command(code);
    command.SetDestinationAddress(from);
    for (const Bytes& p : parms) command.AddInputParm(p.data(), static_cast<uint32_t>(p.size()));
    switch (code) {
      case 768:
        mgr_->HashcodeCheck(command);
        break;
      case 769:
        mgr_->AddUpdateDelRecords(command);
        break;
      case 770:
        mgr_->GetRecords(command);
        break;
      default:
        mgr_->SubscribeRecord(command);
        break;
    }
    Reply r{command.ReturnCode(), {}};
    for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
      const auto* b = static_cast<const uint8_t*>(command.OutputParm(i));
      r.items.emplace_back(b, b + command.OutputParmLength(i));
    }
    return r;
  }
  // One operation; its result byte.
  int Apply(const Bytes& op) {
    // Exactly one operation, so the reply's first item holds one result byte: 1 applied, 0
    // refused; -1 means the reply had no such item.
    Reply r = Run(769, {op});
    EXPECT_EQ(r.rc, 0u);
    return r.items.empty() || r.items[0].size() != 1 ? -1 : r.items[0][0];
  }
  Bytes Get(const Scope& scope, uint32_t type, const std::string& name) {
    // Anything other than a one-item reply gives empty bytes.
    Reply r = Run(770, {GetRequest(scope, type, name)});
    EXPECT_EQ(r.rc, 0u);
    return r.items.size() == 1 ? r.items[0] : Bytes{};
  }
  // The index record as it lies in the file, read through a bag file of its own.
  Bytes StoredIndex() {
    // A separate BagFile reads key 0 from disk, so the test sees what was saved, not the store's
    // in-memory index.
    BagFile bag(StorePath().c_str(), 0, bag::kDcfgmgrStore.magic, 20, bag::kUnlimited, true, false);
    const std::string s = bagtest::Get(bag, dcfg::kIndexKey);
    return Bytes(s.begin(), s.end());
  }

  RecordingPeers peers_;
  std::unique_ptr<DistConfigMgr> mgr_;
};

// ---- byte layouts ----

Bytes IndexOf(const std::vector<RecordHeader>& headers) {
  return dcfg::SerializeIndex(headers);
}

RecordHeader Header(uint32_t type, const std::string& name, uint32_t key) {
  RecordHeader h;
  h.typeCode = type;
  // Flags 9, scope 3 and a hash made from the key give each header distinct fields to compare
  // after a round trip.
  h.flags = 9;
  h.scope = ScopeOf(3);
  h.bagKey = key;
  h.hash = HashOf(static_cast<uint8_t>(key));
  h.name = name;
  return h;
}

TEST(DistConfigFormat, IndexRoundTripHasTheStoredLayout) {
  const std::vector<RecordHeader> headers = {Header(1, "alpha", 11), Header(2, "", 12),
                                             Header(3, "gamma.long.name", 13)};
  const Bytes bytes = IndexOf(headers);
  // Count at 0 and first header at 8; the first header's name offset at 8 + 16 is 44 and its
  // length at 8 + 20 is 44 + "alpha" + zero = 50.
  EXPECT_EQ(U32(bytes, 0), 3u);
  EXPECT_EQ(U32(bytes, 4), 8u);
  EXPECT_EQ(U32(bytes, 8 + 16), 44u);
  EXPECT_EQ(U32(bytes, 8 + 20), 44u + 5 + 1);
  EXPECT_EQ(U32(bytes, 8 + 24), 11u);
  EXPECT_EQ(Text(bytes, 8 + 44, 6), std::string("alpha", 6));
  EXPECT_EQ(U32(bytes, 8 + 50 + 20), 45u);  // the empty name still has its zero

  std::vector<RecordHeader> back;
  std::string problem;
  ASSERT_TRUE(dcfg::ParseIndex(bytes.data(), bytes.size(), &back, &problem)) << problem;
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].typeCode, headers[i].typeCode);
    EXPECT_EQ(back[i].flags, headers[i].flags);
    EXPECT_EQ(back[i].scope, headers[i].scope);
    EXPECT_EQ(back[i].bagKey, headers[i].bagKey);
    EXPECT_EQ(back[i].hash, headers[i].hash);
    EXPECT_EQ(back[i].name, headers[i].name);
  }
}

TEST(DistConfigFormat, DamagedIndexKeepsTheValidPrefix) {
  // Three good headers; each case damages the second (at offset 8 + 50) or the prefix.
  const Bytes good = IndexOf({Header(1, "alpha", 11), Header(2, "beta", 12), Header(3, "c", 13)});
  // The second header begins 8 + 50 bytes in, since "alpha" makes the first 50 long.
  const size_t second = 8 + 50;
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
    size_t truncateTo;  // 0: keep the size
    size_t kept;
  } cases[] = {
      {"header length zero", second + 20, 0, 0, 1},
      {"header length just the fixed part", second + 20, 44, 0, 1},
      {"header length past the record", second + 20, 0x7FFFFFFF, 0, 1},
      {"name offset past the header", second + 16, 49, 0, 1},
      {"name offset inside the fixed part", second + 16, 10, 0, 1},
      {"name offset huge", second + 16, 0xFFFFFFF0, 0, 1},
      {"bag key of the index itself", second + 24, 0, 0, 1},
      {"bag key that is no key", second + 24, 0xFFFFFFFF, 0, 1},
      {"count beyond the headers", 0, 1000, 0, 3},
      {"first header outside the record", 4, 5000, 0, 0},
      {"first header inside the prefix", 4, 4, 0, 0},
      {"record cut inside the second header", 0, 3, second + 30, 1},
      {"record shorter than its prefix", 0, 3, 5, 0},
  };
  // Each case expects failure, a problem text and exactly `kept` headers. A count of 1000 keeps
  // all 3 because reading stops where no bytes are left for a fourth; cutting at second + 30
  // leaves fewer than 44 bytes.
  for (const auto& c : cases) {
    Bytes bytes = good;
    if (c.truncateTo) bytes.resize(c.truncateTo);
    // The field is written only if it still fits after truncation; the 5-byte case writes the
    // count and still fails as shorter than the 8-byte prefix.
    if (c.at + 4 <= bytes.size()) PutU32(bytes, c.at, c.value);
    std::vector<RecordHeader> headers;
    std::string problem;
    EXPECT_FALSE(dcfg::ParseIndex(bytes.data(), bytes.size(), &headers, &problem)) << c.what;
    EXPECT_FALSE(problem.empty()) << c.what;
    ASSERT_EQ(headers.size(), c.kept) << c.what;
    if (c.kept) EXPECT_EQ(headers[0].name, "alpha") << c.what;
  }
  // A name without its zero inside the header.
  Bytes unterminated = good;
  unterminated[second + 44 + 4] = 'X';  // "beta\0" -> "betaX"
  std::vector<RecordHeader> headers;
  std::string problem;
  // The zero at the header's last byte was its only one, and memchr stops at the header's end, so
  // the name counts as unterminated.
  EXPECT_FALSE(dcfg::ParseIndex(unterminated.data(), unterminated.size(), &headers, &problem));
  EXPECT_EQ(headers.size(), 1u);
}

TEST(DistConfigFormat, OperationFieldsMustLieInsideTheParameter) {
  const Bytes good = Op(5, 0, ScopeOf(1), "name", "data");  // 44 + 5 + 4 = 53 bytes
  const struct {
    const char* what;
    size_t at;
    uint32_t value;
    size_t size;  // 0: as built
    dcfg::OperationParse expected;
    size_t at2 = 0;  // a second field to set, when not 0
    uint32_t value2 = 0;
  } cases[] = {
      {"as built", 0, 5, 0, dcfg::OperationParse::kOk},
      {"43 bytes", 0, 5, 43, dcfg::OperationParse::kTooShort},
      {"empty", 0, 5, 1, dcfg::OperationParse::kTooShort},
      {"name offset at the end", 16, 53, 0, dcfg::OperationParse::kBadName},
      {"name offset far past the end", 16, 0xFFFFFFFF, 0, dcfg::OperationParse::kBadName},
      {"name running to the end without zero", 16, 50, 0, dcfg::OperationParse::kBadName},
      {"data past the end", 24, 5, 0, dcfg::OperationParse::kBadData},
      {"data offset past the end", 20, 54, 0, dcfg::OperationParse::kBadData},
      {"offset plus length wraps", 24, 0xFFFFFFFF, 0, dcfg::OperationParse::kBadData},
      {"data ending exactly at the end", 24, 4, 0, dcfg::OperationParse::kOk},
      {"empty data at the very end", 20, 53, 0, dcfg::OperationParse::kOk, 24, 0},
      {"empty data past the end", 20, 54, 0, dcfg::OperationParse::kBadData, 24, 0},
  };
  // In `good` the name sits at 44 with its zero at 48 and data at 49 to 52: offset 50 sees "ata"
  // with no zero, length 5 reaches past 52, and offset 53 with length 0 is empty data exactly at
  // the end.
  for (const auto& c : cases) {
    Bytes p = good;
    if (c.size) p.resize(c.size);
    if (c.at + 4 <= p.size()) PutU32(p, c.at, c.value);
    // at2 of 0 means unset, as no case needs a second field at offset 0.
    if (c.at2) PutU32(p, c.at2, c.value2);
    dcfg::Operation op;
    EXPECT_EQ(dcfg::ParseOperation(p.data(), static_cast<uint32_t>(p.size()), &op), c.expected)
        << c.what;
  }
  dcfg::Operation op;
  ASSERT_EQ(dcfg::ParseOperation(good.data(), static_cast<uint32_t>(good.size()), &op),
            dcfg::OperationParse::kOk);
  EXPECT_EQ(op.name, "name");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(op.data), op.dataLength), "data");
  EXPECT_EQ(op.typeCode, 5u);
  EXPECT_EQ(op.scope, ScopeOf(1));
}

TEST(DistConfigFormat, SubscriptionFlagsOnlyWhenFourBytesFollowTheName) {
  const struct {
    Bytes parm;
    bool ok;
    std::string name;
    uint32_t flags;
  } cases[] = {
      {SubscribeRequest(900, "rec", 1), true, "rec", 1},
      {SubscribeRequest(900, "rec"), true, "rec", 0},
      {Bytes{0x84, 3, 0, 0, 'r', 'e', 'c', 0, 1, 0, 0}, true, "rec", 0},  // 3 bytes of flags
      {Bytes{0x84, 3, 0, 0, 'r', 'e', 'c'}, true, "rec", 0},              // no zero at all
      {Bytes{0x84, 3, 0, 0, 0}, true, "", 0},
      {Bytes{0x84, 3, 0, 0}, false, "", 0},
  };
  // The first four bytes are the code. Flags are read only when four whole bytes follow the name's
  // zero: three bytes, or no zero at all, leave them 0; four bytes alone fail.
  for (const auto& c : cases) {
    dcfg::SubscriptionRequest r;
    ASSERT_EQ(
        dcfg::ParseSubscriptionRequest(c.parm.data(), static_cast<uint32_t>(c.parm.size()), &r),
        c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.flags, c.flags) << c.name;
  }
}

TEST(DistConfigFormat, ClientSideWritersAndReadersMatchTheLayout) {
  // The operation writer lays out what an independent builder does.
  dcfg::Operation op;
  op.typeCode = 7;
  op.flags = 8;
  op.scope = ScopeOf(2);
  op.name = "cfg.item";
  op.data = reinterpret_cast<const uint8_t*>("value");
  op.dataLength = 5;
  op.hash = HashOf(9);
  // Op from the test bytes builds the same parameter independently, so the two agree on every
  // offset.
  EXPECT_EQ(dcfg::BuildOperation(op), Op(7, 8, ScopeOf(2), "cfg.item", "value", HashOf(9)));

  // A record sent to peers reads back; one whose data runs past its bytes does not.
  RecordHeader h = Header(4, "rec", 0);
  const Bytes record = dcfg::PeerRecord(h, reinterpret_cast<const uint8_t*>("xyz"), 3);
  RecordHeader back;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_TRUE(dcfg::ParsePeerRecord(record.data(), record.size(), &back, &data, &length));
  EXPECT_EQ(back.name, "rec");
  EXPECT_EQ(back.flags, 9u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "xyz");
  // One byte short, the data length of 3 no longer fits after the header, so the record is
  // refused.
  EXPECT_FALSE(dcfg::ParsePeerRecord(record.data(), record.size() - 1, &back, &data, &length));

  // A summary reads back in order; a cut one does not.
  const RecordHeader a = Header(1, "a", 5), b = Header(2, "bee", 6);
  const Bytes summary = dcfg::ScopeSummary({&a, &b});
  std::vector<RecordHeader> entries;
  ASSERT_TRUE(dcfg::ParseScopeSummary(summary.data(), summary.size(), &entries));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "bee");
  EXPECT_EQ(entries[1].typeCode, 2u);
  EXPECT_EQ(entries[1].hash, HashOf(6));
  // Cutting the last byte removes the zero of "bee", and with no zero left the summary fails.
  EXPECT_FALSE(dcfg::ParseScopeSummary(summary.data(), summary.size() - 1, &entries));
}

// ---- the store ----

TEST_F(DistConfigTest, StoreHashIsMd5OfNameZerosAndDataAndForcesTypeZero) {
  const std::string data = "value\x01\x02";
  // Type 77 and hash 0xEE are given; with the store-hash flag the stored record gets type code 0
  // and a hash the store computes.
  ASSERT_EQ(Apply(Op(77, dcfg::kFlagStoreHash, ScopeOf(1), "cfg.item", data, HashOf(0xEE))), 1);
  ASSERT_EQ(mgr_->Index().size(), 1u);
  const RecordHeader h = mgr_->Index()[0];
  EXPECT_EQ(h.typeCode, 0u);
  EXPECT_EQ(h.flags, dcfg::kFlagStoreHash);
  // The computed hash covers the name, four zero bytes and the data, as Md5sumOf over that string
  // checks.
  EXPECT_EQ(h.hash, Md5sumOf(std::string("cfg.item") + std::string(4, '\0') + data));

  // The index in the file has the stored layout.
  const Bytes index = StoredIndex();
  // 8 prefix + 44 fixed + "cfg.item" and its zero = 61. The header starts at 8, so its fields sit
  // 8 further in: name offset 44 at 24, length 53 at 28, bag key at 32, hash at 36, name at 52.
  ASSERT_EQ(index.size(), 8u + 44 + 9);
  EXPECT_EQ(U32(index, 0), 1u);
  EXPECT_EQ(U32(index, 4), 8u);
  EXPECT_EQ(U32(index, 8), 0u);
  EXPECT_EQ(U32(index, 12), dcfg::kFlagStoreHash);
  EXPECT_EQ(U32(index, 24), 44u);
  EXPECT_EQ(U32(index, 28), 53u);
  EXPECT_EQ(U32(index, 32), h.bagKey);
  EXPECT_EQ(Text(index, 36, 16), Text(Bytes(h.hash.begin(), h.hash.end()), 0, 16));
  EXPECT_EQ(Text(index, 52, 9), std::string("cfg.item", 9));

  // A new store on the same file answers with the same record.
  Reopen();
  const PeerView v = View(Get(ScopeOf(1), 0, "cfg.item"));
  EXPECT_EQ(v.data, data);
  EXPECT_EQ(v.dataLength, data.size());
  EXPECT_EQ(v.length, 53u);
  EXPECT_EQ(v.hash, h.hash);
  // A delete with the store-hash flag finds the record by type code 0, whatever it says.
  EXPECT_EQ(Apply(Op(5, dcfg::kFlagDelete | dcfg::kFlagStoreHash, ScopeOf(1), "cfg.item", "")), 1);
  EXPECT_TRUE(mgr_->Index().empty());
}

TEST_F(DistConfigTest, SameIdentityTwiceReplacesDataUnderTheSameKey) {
  // Type code, scope and name make a record's identity; a second add with the same three replaces
  // flags, hash and data but keeps the bag key.
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "a", "first", HashOf(1))), 1);
  const uint32_t key = mgr_->Index()[0].bagKey;
  ASSERT_EQ(Apply(Op(1, 1, ScopeOf(1), "a", "second", HashOf(2))), 1);
  ASSERT_EQ(mgr_->Index().size(), 1u);
  EXPECT_EQ(mgr_->Index()[0].bagKey, key);
  EXPECT_EQ(mgr_->Index()[0].flags, 1u);
  EXPECT_EQ(mgr_->Index()[0].hash, HashOf(2));
  EXPECT_EQ(View(Get(ScopeOf(1), 1, "a")).data, "second");
  // Another type code, scope or name is another record.
  ASSERT_EQ(Apply(Op(2, 0, ScopeOf(1), "a", "x")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(2), "a", "x")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "A", "x")), 1);
  EXPECT_EQ(mgr_->Index().size(), 4u);
}

TEST_F(DistConfigTest, DeleteOfAbsentOrDataLessRecordSucceeds) {
  // Deleting a record that was never stored still reports 1.
  EXPECT_EQ(Apply(Op(1, dcfg::kFlagDelete, ScopeOf(1), "never", "")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "a", "data", HashOf(4))), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "b", "data", HashOf(8))), 1);
  // The data record of "a" disappears behind the store's back.
  {
    BagFile bag(StorePath().c_str(), 0, bag::kDcfgmgrStore.magic, 20, bag::kUnlimited, false,
                false);
    ASSERT_TRUE(bag.Delete(mgr_->Index()[0].bagKey));
  }
  // A get of it answers not-found rather than garbage.
  const PeerView missing = View(Get(ScopeOf(1), 1, "a"));
  EXPECT_EQ(missing.flags, dcfg::kFlagsNotFound);
  EXPECT_EQ(missing.dataLength, 0u);
  EXPECT_EQ(missing.hash, Hash{});
  // Deleting it works and takes it out of every hash.
  EXPECT_EQ(Apply(Op(1, dcfg::kFlagDelete, ScopeOf(1), "a", "")), 1);
  ASSERT_EQ(mgr_->Index().size(), 1u);
  EXPECT_EQ(mgr_->Index()[0].name, "b");
  // Only "b" is left in scope 1, so the scope hash is its hash alone; reopening shows the deletion
  // reached the saved index.
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(1)), HashOf(8));
  Reopen();
  EXPECT_EQ(mgr_->Index().size(), 1u);
}

TEST_F(DistConfigTest, ScopeHashXorsTheScopeAndTheAllZeroScope) {
  // An empty store gives the zero hash for this scope.
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(1)), Hash{});
  Hash h1{}, h2{}, h3{};
  h1[0] = 0x0F;
  h2[0] = 0xF0;
  h2[15] = 0x11;
  h3[3] = 0x42;
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "one", "", h1)), 1);
  ASSERT_EQ(Apply(Op(1, 0, kZero, "everywhere", "", h2)), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(2), "two", "", h3)), 1);
  // Scopes 1 and 2 each expect their own record XORed with the all-zero scope's; scope 9 has none
  // of its own, so only h2.
  Hash expect1 = h1, expect2 = h3;
  for (int i = 0; i < 16; ++i) {
    expect1[i] ^= h2[i];
    expect2[i] ^= h2[i];
  }
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(1)), expect1);
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(2)), expect2);
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(9)), h2);
  // Two records with one hash in one scope cancel out.
  ASSERT_EQ(Apply(Op(2, 0, ScopeOf(1), "twin", "", h1)), 1);
  // h1 ^ h1 cancels, leaving only the all-zero scope's h2.
  EXPECT_EQ(mgr_->ScopeHash(ScopeOf(1)), h2);
}

TEST_F(DistConfigTest, HashCheckAnswersZeroOrTheSummary) {
  ASSERT_EQ(Apply(Op(3, 0, ScopeOf(1), "mine", "", HashOf(1))), 1);
  ASSERT_EQ(Apply(Op(4, 0, kZero, "shared", "", HashOf(2))), 1);
  ASSERT_EQ(Apply(Op(5, 0, ScopeOf(2), "other", "", HashOf(4))), 1);

  // A peer whose hash matches gets return code 0 and nothing else.
  Reply same = Run(768, {CheckRequest(ScopeOf(1), mgr_->ScopeHash(ScopeOf(1)))});
  EXPECT_EQ(same.rc, 0u);
  EXPECT_TRUE(same.items.empty());

  // A mismatch gives 99 and one summary of scope 1's records and the all-zero scope's, in index
  // order; "other" in scope 2 is left out.
  Reply differs = Run(768, {CheckRequest(ScopeOf(1), Hash{})});
  EXPECT_EQ(differs.rc, 99u);
  ASSERT_EQ(differs.items.size(), 1u);
  const Bytes& s = differs.items[0];
  // Entries take 24 + name + 1: "mine" 29 and "shared" 31, so the second entry starts at 8 + 29 =
  // 37.
  ASSERT_EQ(s.size(), 8u + (24 + 5) + (24 + 7));
  EXPECT_EQ(U32(s, 0), 2u);
  EXPECT_EQ(U32(s, 4), 8u);
  EXPECT_EQ(U32(s, 8), 3u);
  EXPECT_EQ(U32(s, 12), 24u);
  // The hash of "mine" is HashOf(1), expected here as sixteen 0x01 bytes.
  EXPECT_EQ(Text(s, 16, 16), std::string(16, '\x01'));
  EXPECT_EQ(Text(s, 32, 5), std::string("mine", 5));
  EXPECT_EQ(U32(s, 37), 4u);
  EXPECT_EQ(Text(s, 37 + 24, 7), std::string("shared", 7));

  // Shorter than scope and hash: return code 2; an empty store with a zero hash matches.
  for (size_t n : {0, 11, 12, 23}) {
    Bytes p = CheckRequest(ScopeOf(1), Hash{});
    p.resize(n);
    // Lengths 0, 11, 12 and 23 all fall short of the 24 bytes of 8 scope and 16 hash; a command
    // with no parameter at all is refused the same way.
    EXPECT_EQ(Run(768, {p}).rc, 2u) << n;
  }
  EXPECT_EQ(Run(768, {}).rc, 2u);
}

TEST_F(DistConfigTest, AddUpdateDeleteReplyAndBadOperations) {
  // A name offset 100 past the end gives kBadName; a data length of 1000 gives kBadData.
  Bytes badName = Op(1, 0, ScopeOf(1), "bad", "x");
  PutU32(badName, 16, static_cast<uint32_t>(badName.size()) + 100);
  Bytes badData = Op(1, 0, ScopeOf(1), "bad2", "x");
  PutU32(badData, 24, 1000);
  Reply r = Run(769, {Op(1, 0, ScopeOf(1), "a", "1", HashOf(1)), badName, badData,
                      Op(1, 0, ScopeOf(1), "b", "2", HashOf(2))});
  EXPECT_EQ(r.rc, 0u);
  ASSERT_EQ(r.items.size(), 2u);
  // One result byte per operation in order: both bad ones fail, the two good ones around them
  // apply.
  EXPECT_EQ(r.items[0], (Bytes{1, 0, 0, 1}));
  EXPECT_EQ(r.items[1], Bytes(16, 0x03));  // hash of scope 1 after all operations
  EXPECT_EQ(mgr_->Index().size(), 2u);

  // A short second operation stops the command: no reply, the first stays applied.
  Reply shortOp =
      Run(769, {Op(1, 0, ScopeOf(1), "c", "3"), Bytes(43, 0), Op(1, 0, ScopeOf(1), "d", "4")});
  // A 43-byte operation is shorter than the fixed part, so the command returns 2 with no items;
  // "c" is already applied and stays, "d" is never reached.
  EXPECT_EQ(shortOp.rc, 2u);
  EXPECT_TRUE(shortOp.items.empty());
  ASSERT_EQ(mgr_->Index().size(), 3u);
  EXPECT_EQ(mgr_->Index()[2].name, "c");

  // No operation at all: an empty first item and no hash.
  Reply none = Run(769, {});
  EXPECT_EQ(none.rc, 0u);
  ASSERT_EQ(none.items.size(), 1u);
  EXPECT_TRUE(none.items[0].empty());
}

TEST_F(DistConfigTest, GetFallsBackToTheAllZeroScopeInIndexOrder) {
  ASSERT_EQ(Apply(Op(1, 0, kZero, "r", "zero")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "r", "exact")), 1);
  ASSERT_EQ(Apply(Op(2, 0, ScopeOf(1), "s", "exact-first")), 1);
  ASSERT_EQ(Apply(Op(2, 0, kZero, "s", "zero-later")), 1);
  // Index order decides: for "r" the all-zero record was stored first, so it wins even in scope 1
  // where an exact record exists; for "s" the exact record came first.
  EXPECT_EQ(View(Get(ScopeOf(1), 1, "r")).data, "zero");
  EXPECT_EQ(View(Get(ScopeOf(7), 1, "r")).data, "zero");
  EXPECT_EQ(View(Get(ScopeOf(1), 2, "s")).data, "exact-first");

  const Bytes missing = Get(ScopeOf(1), 9, "nothing");
  // A not-found reply is the bare 44-byte header with "nothing" and its zero: length 52, data
  // length 0, echoing type and scope.
  ASSERT_EQ(missing.size(), 44u + 7 + 1);
  const PeerView v = View(missing);
  EXPECT_EQ(v.type, 9u);
  EXPECT_EQ(v.flags, dcfg::kFlagsNotFound);
  EXPECT_EQ(v.scope, ScopeOf(1));
  EXPECT_EQ(v.nameOffset, 44u);
  EXPECT_EQ(v.length, 52u);
  EXPECT_EQ(v.dataLength, 0u);
  EXPECT_EQ(v.hash, Hash{});
  EXPECT_EQ(v.name, "nothing");

  // Short or unterminated requests still get one item each, never a read past them.
  Reply odd = Run(770, {Bytes{1, 2, 3}, Bytes{}, Bytes(20, 'n')});
  ASSERT_EQ(odd.items.size(), 3u);
  // Twenty 'n' bytes split as 8 of scope, 4 of type code and 8 of name, which has no zero and ends
  // with the parameter.
  EXPECT_EQ(View(odd.items[2]).name, std::string(8, 'n'));
}

TEST_F(DistConfigTest, SubscribeRepliesWithRecordsAndKeepsOneEntry) {
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "r", "one")), 1);
  ASSERT_EQ(Apply(Op(2, 0, kZero, "r", "two")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "other", "x")), 1);
  // Subscribing replies with both records named "r", type 1 in scope 1 and type 2 in the all-zero
  // scope, in index order, but not "other"; a repeat from the same node with the same code and
  // name adds no entry.
  for (int round = 0; round < 2; ++round) {
    Reply r = Run(771, {SubscribeRequest(900, "r")});
    EXPECT_EQ(r.rc, 0u);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(View(r.items[0]).data, "one");
    EXPECT_EQ(View(r.items[1]).data, "two");
  }
  EXPECT_EQ(mgr_->SubscriptionCount(), 1u);
  // Another node or code is another subscription.
  EXPECT_EQ(Run(771, {SubscribeRequest(900, "r")}, "Other").rc, 0u);
  EXPECT_EQ(Run(771, {SubscribeRequest(901, "r")}).rc, 0u);
  EXPECT_EQ(mgr_->SubscriptionCount(), 3u);

  // Unsubscribing removes the entry once; the repeat and an unknown name return 3.
  EXPECT_EQ(Run(773, {SubscribeRequest(900, "r")}).rc, 0u);
  EXPECT_EQ(Run(773, {SubscribeRequest(900, "r")}).rc, 3u);
  EXPECT_EQ(Run(773, {SubscribeRequest(900, "unknown")}).rc, 3u);
  EXPECT_EQ(mgr_->SubscriptionCount(), 2u);
  for (uint32_t code : {771u, 773u}) {
    // Four bytes hold no name and an absent parameter holds nothing, so both codes return 2.
    EXPECT_EQ(Run(code, {Bytes{1, 2, 3, 4}}).rc, 2u);
    EXPECT_EQ(Run(code, {}).rc, 2u);
  }
}

TEST_F(DistConfigTest, NoticesCarryTheRecordOrItsAbsence) {
  // Peer and Sleeper subscribe to "watched"; only Sleeper asks for flag 1, and only Peer is then
  // present.
  ASSERT_EQ(Run(771, {SubscribeRequest(900, "watched")}, "Peer").rc, 0u);
  ASSERT_EQ(Run(771, {SubscribeRequest(901, "watched", 1)}, "Sleeper").rc, 0u);
  peers_.present = {"Peer"};

  ASSERT_EQ(Apply(Op(1, 1, ScopeOf(1), "unwatched", "x")), 1);
  EXPECT_TRUE(peers_.posted.empty());

  // A change to a watched record gives one notice per subscription, here Peer's first.
  ASSERT_EQ(Apply(Op(1, 1, ScopeOf(1), "watched", "v1")), 1);
  ASSERT_EQ(peers_.posted.size(), 2u);
  EXPECT_EQ(peers_.posted[0].code, 900u);
  EXPECT_EQ(peers_.posted[0].to, "Peer");
  ASSERT_EQ(peers_.posted[0].parms.size(), 1u);
  EXPECT_EQ(View(peers_.posted[0].parms[0]).data, "v1");
  EXPECT_EQ(View(peers_.posted[0].parms[0]).flags, 1u);
  // The absent subscriber that asked to be started is started, not sent the record.
  EXPECT_EQ(peers_.posted[1].code, 257u);
  EXPECT_EQ(peers_.posted[1].to, "SvcMgr");
  ASSERT_EQ(peers_.posted[1].parms.size(), 1u);
  // The start request carries the absent node's name with its zero.
  EXPECT_EQ(peers_.posted[1].parms[0], (Bytes{'S', 'l', 'e', 'e', 'p', 'e', 'r', 0}));

  // Deletes announce the absence with 5 when the record carried bit 0, 6 when not.
  peers_.present.insert("Sleeper");
  peers_.posted.clear();
  // With Sleeper present, each of the three operations sends one notice to each subscriber, six in
  // all, Peer's first each time. The first delete removes type 1, stored with flags 1, so 5; the
  // second removes type 2, stored with flags 0, so 6.
  ASSERT_EQ(Apply(Op(1, dcfg::kFlagDelete, ScopeOf(1), "watched", "")), 1);
  ASSERT_EQ(Apply(Op(2, 0, ScopeOf(1), "watched", "v2")), 1);
  ASSERT_EQ(Apply(Op(2, dcfg::kFlagDelete, ScopeOf(1), "watched", "")), 1);
  ASSERT_EQ(peers_.posted.size(), 6u);
  const PeerView gone5 = View(peers_.posted[0].parms[0]);
  EXPECT_EQ(gone5.flags, 5u);
  EXPECT_EQ(gone5.type, 1u);
  EXPECT_EQ(gone5.name, "watched");
  EXPECT_EQ(gone5.dataLength, 0u);
  EXPECT_EQ(peers_.posted[1].code, 901u);
  EXPECT_EQ(View(peers_.posted[2].parms[0]).data, "v2");
  EXPECT_EQ(View(peers_.posted[4].parms[0]).flags, 6u);
  // An absent record's delete sends nothing.
  peers_.posted.clear();
  ASSERT_EQ(Apply(Op(2, dcfg::kFlagDelete, ScopeOf(1), "watched", "")), 1);
  EXPECT_TRUE(peers_.posted.empty());
}

TEST_F(DistConfigTest, DeleteScopeRemovesOnlyThatExactScope) {
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "a", "x")), 1);
  ASSERT_EQ(Apply(Op(1, 0, kZero, "b", "x")), 1);
  ASSERT_EQ(Apply(Op(2, 0, ScopeOf(1), "c", "x")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(2), "d", "x")), 1);
  ASSERT_EQ(Run(771, {SubscribeRequest(900, "c")}).rc, 0u);
  peers_.present = {"Peer"};
  // Scope 1 holds "a" and "c"; both go, while "b" in the all-zero scope and "d" in scope 2 stay.
  // Only "c" is watched, so one notice, flags 6 as its record lacked bit 0.
  EXPECT_TRUE(mgr_->DeleteScope(ScopeOf(1)));
  ASSERT_EQ(mgr_->Index().size(), 2u);
  EXPECT_EQ(mgr_->Index()[0].name, "b");
  EXPECT_EQ(mgr_->Index()[1].name, "d");
  ASSERT_EQ(peers_.posted.size(), 1u);
  EXPECT_EQ(View(peers_.posted[0].parms[0]).flags, 6u);
  // The shortened index was saved.
  Reopen();
  EXPECT_EQ(mgr_->Index().size(), 2u);
}

TEST_F(DistConfigTest, DamagedIndexOnDiskKeepsItsValidPrefix) {
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "first", "1")), 1);
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "second", "2")), 1);
  Bytes index = StoredIndex();
  PutU32(index, 8 + 50 + 20, 0);  // the second header's length
  {
    // The damaged index is written under key 0 directly, so the store reads it at its next load.
    BagFile bag(StorePath().c_str(), 0, bag::kDcfgmgrStore.magic, 20, bag::kUnlimited, false,
                false);
    ASSERT_TRUE(bag.Write(0, index.data(), static_cast<uint32_t>(index.size())));
  }
  g_log.clear();
  Reopen();
  // The load keeps the valid prefix and logs a line naming DistConfigMgr::Load, and the first
  // record's data is still reachable.
  ASSERT_EQ(mgr_->Index().size(), 1u);
  EXPECT_EQ(mgr_->Index()[0].name, "first");
  ASSERT_FALSE(g_log.empty());
  EXPECT_NE(g_log[0].find("DistConfigMgr::Load"), std::string::npos);
  EXPECT_EQ(View(Get(ScopeOf(1), 1, "first")).data, "1");
}

TEST_F(DistConfigTest, MissingStoreIsEmptyAndCreatedByTheFirstChange) {
  // A store whose file is missing is empty; checks, gets and subscribes do not create the file,
  // and only the first change does.
  EXPECT_TRUE(mgr_->Index().empty());
  EXPECT_FALSE(Exists("dcfgmgr.dat"));
  EXPECT_EQ(Run(768, {CheckRequest(ScopeOf(1), Hash{})}).rc, 0u);
  EXPECT_EQ(View(Get(ScopeOf(1), 1, "a")).flags, dcfg::kFlagsNotFound);
  EXPECT_EQ(Run(771, {SubscribeRequest(900, "a")}).rc, 0u);
  EXPECT_FALSE(Exists("dcfgmgr.dat"));
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "a", "x")), 1);
  EXPECT_TRUE(Exists("dcfgmgr.dat"));
}

TEST_F(DistConfigTest, StoreHeldByAnotherWriterIsNotTakenForAnEmptyOne) {
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "kept", "x")), 1);
  const Bytes before = StoredIndex();
  {
    // Another writer holds the file while the store loads: its changes wait.
    BagFile holder(StorePath().c_str(), 0, bag::kDcfgmgrStore.magic, 20, bag::kUnlimited, false,
                   true);
    // While the holder has the file open, the new store's load fails and the change is refused
    // with 0.
    ASSERT_TRUE(holder.IsOpen());
    Reopen();
    EXPECT_EQ(Apply(Op(1, 0, ScopeOf(1), "new", "y")), 0);
  }
  // The refused change left the saved index as it was.
  EXPECT_EQ(StoredIndex(), before);
  // Once it is free the index loads, and a change keeps what was there.
  EXPECT_EQ(Apply(Op(1, 0, ScopeOf(1), "new", "y")), 1);
  ASSERT_EQ(mgr_->Index().size(), 2u);
  EXPECT_EQ(mgr_->Index()[0].name, "kept");
}

TEST_F(DistConfigTest, IndexAndSubscriptionTableAreBounded) {
  // A record whose header alone would take the index past its bound is refused.
  ASSERT_EQ(Apply(Op(1, 0, ScopeOf(1), "small", "x")), 1);
  // A name of kMaxIndexSize bytes makes this header alone larger than the bound, so it is refused
  // with 0 and the index keeps one record.
  EXPECT_EQ(Apply(Op(1, 0, ScopeOf(1), std::string(dcfg::kMaxIndexSize, 'n'), "x")), 0);
  EXPECT_EQ(mgr_->Index().size(), 1u);

  // Fills the table with 4096 distinct codes for one name.
  for (uint32_t i = 0; i < DistConfigMgr::kMaxSubscriptions; ++i) {
    ASSERT_EQ(Run(771, {SubscribeRequest(i, "r")}).rc, 0u) << i;
  }
  // One more new subscription is refused with 0xFFFF0001.
  EXPECT_EQ(Run(771, {SubscribeRequest(0xFFFF, "r")}).rc, 0xFFFF0001u);
  // An existing one is still confirmed, and a freed place can be taken again.
  EXPECT_EQ(Run(771, {SubscribeRequest(7, "r")}).rc, 0u);
  EXPECT_EQ(Run(773, {SubscribeRequest(7, "r")}).rc, 0u);
  // After the unsubscribe frees a place the new one fits, bringing the count back to the limit.
  EXPECT_EQ(Run(771, {SubscribeRequest(0xFFFF, "r")}).rc, 0u);
  EXPECT_EQ(mgr_->SubscriptionCount(), DistConfigMgr::kMaxSubscriptions);
}

}  // namespace
