// End to end: the real harbord in a scratch copy of the staged tree, with services in
// "svcmgr.ini", answering listings in both modes, recording the asking servers in
// "netdrvr.ini" (read back with harborctl bag), answering 512 to 515, 774 and 775 from local
// and remote senders, and posting change notices to a harborctl listen process.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harbord/registration_record.h"
#include "noderuntime/command.h"
#include "noderuntime/ipc_binding.h"
#include "noderuntime/service_node.h"
#include "platform/byte_order.h"
#include "platform/registry.h"
#include "stores/bag_file.h"
#include "stores/bag_format.h"
#include "stores/service_record.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/harborctl_run.h"
#include "testsupport/peer_process.h"
#include "testsupport/scratch_tree.h"
#include "text/packed_unicode.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testing_support::CtlRun;
using testing_support::Harborctl;
using testing_support::PeerProcess;

// Drives a real harbord copied into a scratch tree and checks its answers to listing and
// registration commands. The commands come from nodes made in this process, from harborctl, and
// from a harborctl listen child. Each test writes the service store with Configure, may seed the
// registration store, then calls StartHarbord, which returns once the SvcMgr node exists; only
// after that can Ask reach it. The test and harbord share one config directory through
// QOR_CONFIG_DIR, set in SetUp before harbord inherits the environment. Registrations are read
// back with StoredRecord, which runs harborctl bag get on netdrvr.ini.
const std::string& g_runtimeDir = testing_support::FreshRuntimeDir();

// Return code expected when harbord refuses a command, e.g. 512, 513, 514, 774 or 775 from a
// sender whose name holds "::", or a listing that has nothing to offer.
constexpr uint32_t kNotAvailable = 0xFFFF0001;
// Written to the registry in the extended test and expected back in the version record and in
// harborctl output; the two values differ, so a swap of the fields would show.
constexpr int32_t kVersion = 620000000;
constexpr int32_t kProdVersion = 630000000;
constexpr char kVersionKey[] = "SOFTWARE\\Mendra\\Solvane\\CurrentVersion";

// Eight bytes counting up from b, so Key(0x10) is 10 11 12 13 14 15 16 17, which Hex turns into
// "1011121314151617" as the listen test expects; a b above 0xF8 wraps within the byte.
Bytes Key(uint8_t b) {
  Bytes k;
  for (int i = 0; i < 8; ++i) k.push_back(static_cast<uint8_t>(b + i));
  return k;
}

// Parameter 0 of a listing that registers: the key, then the server's name with its NUL.
Bytes Registration(uint8_t keyByte, const std::string& name) {
  // Registration(0x10, "srvA") is 13 bytes: the eight key bytes, 's' 'r' 'v' 'A', then 0. A
  // parameter shorter than a key, as in the cut-short case, registers nobody.
  Bytes b = Key(keyByte);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

// Two lowercase hex digits per byte, the form harborctl takes after --hex and prints as a regs
// key: Key(0x50) gives "5051525354555657".
std::string Hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

// Owned copies of the answer, so they stay valid after the command that carried them is gone.
struct Reply {
  uint32_t rc = 0;
  std::vector<Bytes> outputs;
};

// One command to SvcMgr from a node of the given name in this process.
Reply Ask(const std::string& from, uint32_t code, const std::vector<Bytes>& inputs = {}) {
  // The node lives only for this call, so each Ask registers and drops a node of that name. A name
  // with "::" parts plays a sender on another system, and harbord records all but its last part as
  // the path: "sysA::mgr::node" gives "sysA::mgr", while "local1" is kept whole.
  ServiceNode node(from.c_str(), 1, 0, 0, 1);
  EXPECT_TRUE(node.IsRegistered()) << from;
  Command command(code);
  command.SetDestinationAddress("SvcMgr");
  for (const Bytes& in : inputs) {
    command.AddInputParm(in.data(), static_cast<uint32_t>(in.size()));
  }
  // The return code and outputs are read right after Send, so they are harbord's answer; they are
  // copied out because the command ends with this call.
  node.Send(&command);
  Reply reply;
  reply.rc = command.ReturnCode();
  for (uint32_t i = 0; i < command.OutputParmCount(); ++i) {
    const auto* p = static_cast<const uint8_t*>(command.OutputParm(i));
    reply.outputs.emplace_back(p, p + command.OutputParmLength(i));
  }
  return reply;
}

// A wrong-sized output is named "<size>", so a mismatch shows in the failure text instead of a
// record being built from too few bytes.
std::string RecordName(const Bytes& record) {
  if (record.size() != ServiceRecord::kSize) return "<" + std::to_string(record.size()) + ">";
  return ServiceRecord::FromBytes(record.data(), record.size()).name();
}

// A failed parse is reported but still pushes a default entry, so the size checks that follow
// count every output.
std::vector<ServerRegistration> Items(const std::vector<Bytes>& outputs) {
  std::vector<ServerRegistration> regs;
  for (const Bytes& o : outputs) {
    ServerRegistration r;
    EXPECT_TRUE(ParseRegistrationItem(o.data(), o.size(), &r));
    regs.push_back(r);
  }
  return regs;
}

// Tag low byte first, then the text and its NUL: Tagged(0x01FF, "Alpha") is FF 01 'A' 'l' 'p' 'h'
// 'a' 00, the form of each item compared in the extended listing.
Bytes Tagged(uint16_t tag, const std::string& text) {
  Bytes b{static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  return b;
}

class HarbordListing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(g_runtimeDir.empty());
    root_ = testing_support::CopyStagedTree();
    ASSERT_FALSE(root_.empty());
    // The staged service store is dropped so listings hold only what Configure writes, and data is
    // emptied so netdrvr.ini starts absent.
    fs::remove(root_ + "/bin/svcmgr.ini");
    fs::remove_all(root_ + "/data");
    fs::create_directories(root_ + "/data");
    // The registry stand-in of this test and of the harbord it starts.
    const std::string config = root_ + "/config";
    fs::create_directories(config);
    // Overwritten for each test so it points into that test's own tree; harbord started later
    // inherits it, so registry values written here are the ones it reads.
    setenv("QOR_CONFIG_DIR", config.c_str(), 1);
  }
  void TearDown() override {
    // The process handle goes first, before the tree it was started from is deleted.
    harbord_.reset();
    fs::remove_all(root_);
  }

  std::string Store() const { return root_ + "/data/netdrvr.ini"; }

  // "svcmgr.ini" with these services (all built in: listed without a process of their own).
  void Configure(const std::vector<std::pair<std::string, uint32_t>>& services) {
    // Keys count from 1 in the order given, and that order sets the walk order: first created,
    // then newest back. So Alpha, Hidden, Beta, Quiet, Gamma lists as Alpha, Gamma, Beta once
    // Hidden and Quiet are left out. SVC_BUILTIN lets a record name no program.
    const bag::StoreParams& p = bag::kSvcmgrStore;
    BagFile store((root_ + "/bin/" + p.fileName).c_str(), 0, p.magic, p.entriesPerBlock, p.maxSize,
                  false, true);
    uint32_t key = 1;
    for (const auto& [name, flags] : services) {
      ServiceRecord record;
      ASSERT_TRUE(record.setName(name));
      record.setFlags(flags | SVC_BUILTIN);
      ASSERT_TRUE(store.Write(key++, record.bytes(), ServiceRecord::kSize));
    }
  }

  // Polls every 10 ms for up to 20 s until SvcMgr exists on the bus; a command sent earlier would
  // have no destination.
  void StartHarbord() {
    harbord_ = std::make_unique<PeerProcess>(std::vector<std::string>{root_ + "/bin/harbord"});
    ASSERT_GT(harbord_->pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!NodeExists("SvcMgr") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(NodeExists("SvcMgr"));
  }

  // A record of the store, read back with harborctl bag; empty when absent.
  Bytes StoredRecord(uint32_t key) {
    // Runs harborctl of the staged tree through sh for the redirection, which overwrites any
    // earlier record.bin; if the file cannot be opened, the result is empty.
    const std::string out = root_ + "/record.bin";
    const std::string cmd = std::string(QOR_STAGE_DIR) + "/bin/harborctl bag get " + Store() + " " +
                            std::to_string(key) + " > " + out;
    PeerProcess shell({"/bin/sh", "-c", cmd});
    shell.Wait();
    std::FILE* f = std::fopen(out.c_str(), "rb");
    Bytes bytes;
    if (!f) return bytes;
    for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<uint8_t>(c));
    std::fclose(f);
    return bytes;
  }

  std::string root_;
  std::unique_ptr<PeerProcess> harbord_;
};

TEST_F(HarbordListing, NormalListingRegistersTheSenderInTheCurrentLayout) {
  // Hidden (SVC_HIDDEN) and Quiet (SVC_NOLIST) are configured only to show that the listing leaves
  // them out.
  Configure(
      {{"Alpha", 0}, {"Hidden", SVC_HIDDEN}, {"Beta", 0}, {"Quiet", SVC_NOLIST}, {"Gamma", 0}});
  // An old-layout registration written beforehand with harborctl bag put: converted at start.
  Bytes old{1, 0, 0, 0, 0x10, 0x27, 0, 0};  // one entry, time 10000
  const Bytes oldKey = Key(0x50);
  old.insert(old.end(), oldKey.begin(), oldKey.end());
  for (const char* t : {"oldServer", "sysOld"}) old.insert(old.end(), t, t + std::strlen(t) + 1);
  const std::string oldFile = root_ + "/old.bin";
  std::FILE* f = std::fopen(oldFile.c_str(), "wb");
  std::fwrite(old.data(), 1, old.size(), f);
  std::fclose(f);
  // Record 6 holds the registrations; the put writes the old layout into a store file that does
  // not exist yet, before harbord starts.
  PeerProcess put(
      {"/bin/sh", "-c",
       std::string(QOR_STAGE_DIR) + "/bin/harborctl bag put " + Store() + " 6 < " + oldFile});
  ASSERT_TRUE(WIFEXITED(put.Wait()));
  ASSERT_EQ(StoredRecord(6), old);

  StartHarbord();
  // The first answer comes after start-up has loaded (and converted) the registrations.
  const std::vector<ServerRegistration> loaded = Items(Ask("local1", 512).outputs);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].name, "oldServer");
  // After conversion record 7 reads 2 0 0 0, and record 6 is re-encoded in the current layout with
  // the same key, time, name and path.
  EXPECT_EQ(StoredRecord(7), (Bytes{2, 0, 0, 0}));
  ServerRegistration converted;
  converted.time = 10000;
  std::memcpy(converted.key, oldKey.data(), 8);
  converted.name = "oldServer";
  converted.path = "sysOld";
  EXPECT_EQ(StoredRecord(6), EncodeRegistrationRecord({converted}));

  // The listing from a node of another system, in the table's walk order: the first service
  // created, then the others from the newest back.
  Reply list = Ask("sysA::mgr::node", 256, {Registration(0x10, "srvA")});
  EXPECT_EQ(list.rc, 0u);
  std::vector<std::string> names;
  for (const Bytes& o : list.outputs) names.push_back(RecordName(o));
  // The version record comes after the services; Hidden and Quiet are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Gamma", "Beta", "$$VERSION$$"}));
  ASSERT_EQ(list.outputs.back().size(), ServiceRecord::kSize);
  // The four bytes at offset 181 of the version record read as 1.
  EXPECT_EQ(plat::LoadLe32(list.outputs.back().data() + 181), 1u);

  // The asking server is added after the converted entry, with the key from its parameter, the
  // path cut from its name, and a time within 60 s of now.
  const Bytes six = StoredRecord(6);
  std::vector<ServerRegistration> stored;
  ASSERT_TRUE(
      ParseRegistrationRecord(six.data(), six.size(), RegistrationLayout::kCurrent, &stored));
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].name, "srvA");
  EXPECT_EQ(stored[1].path, "sysA::mgr");
  EXPECT_EQ(0, std::memcmp(stored[1].key, Key(0x10).data(), 8));
  EXPECT_NEAR(static_cast<double>(stored[1].time), static_cast<double>(std::time(nullptr)), 60);
  EXPECT_EQ(StoredRecord(7), (Bytes{2, 0, 0, 0}));

  // harborctl send --from plays the same sender: the same key updates the entry.
  CtlRun send = Harborctl({"send", "SvcMgr", "256", "--hex", Hex(Registration(0x10, "srvA2")),
                           "--from", "sysA::mgr::other"});
  // The --from name shares the system part sysA::mgr and the key 0x10, so the entry is replaced,
  // not added: still two entries, the second now srvA2.
  EXPECT_EQ(send.exitCode, 0);
  EXPECT_EQ(send.out.rfind("return code: 0 (0x00000000)\n", 0), 0u) << send.out;
  const std::vector<ServerRegistration> updated = Items(Ask("local1", 512).outputs);
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1].name, "srvA2");

  // harborctl list prints the normal mode's records in walk order; --json the same with the
  // version record's values.
  const CtlRun table = Harborctl({"list"});
  EXPECT_EQ(table.exitCode, 0);
  std::vector<std::string> listed;
  // The first word of each line: the header NAME, the services in walk order, then a line starting
  // with agent for the version record.
  for (size_t at = 0, nl; (nl = table.out.find('\n', at)) != std::string::npos; at = nl + 1) {
    listed.push_back(table.out.substr(at, table.out.find(' ', at) - at));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"NAME", "Alpha", "Gamma", "Beta", "agent"}))
      << table.out;
  const CtlRun json = Harborctl({"list", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  // Alpha is searched with its flags, so the BUILTIN set by Configure must show; Alpha before
  // Gamma checks that JSON keeps walk order. With no registry value, 610100000 is reported for
  // both version fields.
  const size_t alpha = json.out.find("{\"name\": \"Alpha\", \"flags\": \"BUILTIN\"");
  const size_t gamma = json.out.find("{\"name\": \"Gamma\"");
  EXPECT_NE(alpha, std::string::npos) << json.out;
  EXPECT_LT(alpha, gamma) << json.out;
  EXPECT_NE(json.out.find("\"version\": 610100000, \"prodVersion\": 610100000, "
                          "\"dizEzeListed\": false"),
            std::string::npos)
      << json.out;

  // harborctl regs shows both; as JSON too.
  CtlRun regs = Harborctl({"regs", "--json"});
  // Both entries are listed: the converted one with its hex key and old time, and the updated one
  // with its path.
  EXPECT_EQ(regs.exitCode, 0);
  EXPECT_NE(
      regs.out.find("\"key\": \"5051525354555657\", \"time\": 10000, \"name\": \"oldServer\", "
                    "\"path\": \"sysOld\""),
      std::string::npos)
      << regs.out;
  EXPECT_NE(regs.out.find("\"name\": \"srvA2\", \"path\": \"sysA::mgr\""), std::string::npos)
      << regs.out;
}

TEST_F(HarbordListing, RegistrationCommandsFromLocalAndRemoteSenders) {
  Configure({{"Alpha", 0}});
  StartHarbord();
  // One local and one remote registration; their paths become local1 and sysB::x.
  ASSERT_EQ(Ask("local1", 256, {Registration(0x10, "srvA")}).rc, 0u);
  ASSERT_EQ(Ask("sysB::x::y", 256, {Registration(0x20, "srvB")}).rc, 0u);

  struct Case {
    const char* what;
    const char* from;
    uint32_t code;
    std::vector<Bytes> inputs;
    uint32_t rc;
    size_t outputs;
  };
  // The cases run in order on shared state: 515 removes key 0x10 before the repeat and the final
  // 512, so reordering changes the expected codes. The 256 with three bytes still answers the
  // listing (Alpha and the version record, two outputs). Remote senders get kNotAvailable for 512,
  // 513, 514, 774 and 775. 515 answers 3 for an empty parameter, 2 for fewer than eight bytes, 4
  // for an unknown key and 0 when it removes.
  const std::vector<Case> cases = {
      {"256 whose key is cut short registers nobody", "sysZ::n", 256, {Bytes{1, 2, 3}}, 0, 2},
      {"512 local lists both", "local1", 512, {}, 0, 2},
      {"512 remote refused", "sysA::n", 512, {}, kNotAvailable, 0},
      {"513 local", "local1", 513, {}, 0, 0},
      {"513 remote", "sysA::n", 513, {}, kNotAvailable, 0},
      {"514 local", "local1", 514, {}, 0, 0},
      {"514 remote", "sysA::n", 514, {}, kNotAvailable, 0},
      {"515 empty parameter", "local1", 515, {Bytes{}}, 3, 0},
      {"515 shorter than a key", "local1", 515, {Bytes{1, 2, 3}}, 2, 0},
      {"515 unknown key", "local1", 515, {Key(0x77)}, 4, 0},
      {"515 removes", "local1", 515, {Key(0x10)}, 0, 0},
      {"515 again: gone", "local1", 515, {Key(0x10)}, 4, 0},
      {"512 lists the rest", "local1", 512, {}, 0, 1},
      {"774 remote refused", "sysA::n", 774, {Bytes{1, 0, 0, 0}}, kNotAvailable, 0},
      {"774 short code", "local1", 774, {Bytes{1, 0, 0}}, 2, 0},
      {"775 remote refused", "sysA::n", 775, {Bytes{1, 0, 0, 0}}, kNotAvailable, 0},
      {"775 short code", "local1", 775, {Bytes{}}, 2, 0},
      {"775 never subscribed", "local1", 775, {Bytes{1, 0, 0, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = Ask(c.from, c.code, c.inputs);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.outputs.size(), c.outputs);
  }
  // Only the remote entry is left, its path the sender's name without its last part.
  const std::vector<ServerRegistration> left = Items(Ask("local1", 512).outputs);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "srvB");
  EXPECT_EQ(left[0].path, "sysB::x");

  // With harborctl: the same removal rules and exit codes.
  EXPECT_EQ(Harborctl({"regs", "remove", Hex(Key(0x77))}).exitCode, 1);
  // harborctl exits 1 for an unknown key and 0 when it removes; 0x20 was the last entry, hence "no
  // registrations". A --from name with "::" is refused (exit 1), and "12" is one byte, shorter
  // than a key, which gives 2.
  EXPECT_EQ(Harborctl({"regs", "remove", Hex(Key(0x20))}).exitCode, 0);
  EXPECT_EQ(Harborctl({"regs"}).out, "no registrations\n");
  EXPECT_EQ(Harborctl({"regs", "--from", "sysA::n"}).exitCode, 1);
  EXPECT_EQ(Harborctl({"regs", "remove", "12"}).exitCode, 2);
}

TEST_F(HarbordListing, AListingThatListsNothingRemovesTheRegistration) {
  Configure({{"Hidden", SVC_HIDDEN}});
  ServerRegistration seeded;
  std::memcpy(seeded.key, Key(0x10).data(), 8);
  seeded.name = "srvA";
  seeded.path = "sysA::mgr";
  seeded.time = 1;
  {
    // Seeded straight into the store file before harbord starts: record 6 with one entry, and
    // record 7 with 2 0 0 0.
    const bag::StoreParams& p = bag::kNetdrvrStore;
    BagFile store(Store().c_str(), 0, p.magic, p.entriesPerBlock, p.maxSize, false, true);
    const Bytes six = EncodeRegistrationRecord({seeded});
    ASSERT_TRUE(store.Write(6, six.data(), static_cast<uint32_t>(six.size())));
    ASSERT_TRUE(store.Write(7, Bytes{2, 0, 0, 0}.data(), 4));
  }
  StartHarbord();
  // Loaded at start: the seeded entry is listed.
  ASSERT_EQ(Items(Ask("local1", 512).outputs).size(), 1u);
  // Hidden is the only service, so the listing has nothing in it: harbord answers kNotAvailable
  // and drops this sender's registration.
  const Reply r = Ask("sysA::mgr::node", 256, {Registration(0x10, "srvA")});
  EXPECT_EQ(r.rc, kNotAvailable);
  EXPECT_TRUE(r.outputs.empty());  // no version record either
  EXPECT_TRUE(Ask("local1", 512).outputs.empty());
  // Record 6 is rewritten with zero entries rather than deleted.
  EXPECT_EQ(StoredRecord(6), (Bytes{0, 0, 0, 0}));
}

TEST_F(HarbordListing, SubscribersGetANoticePerChangeAndOneEntryPerSubscription) {
  Configure({{"Alpha", 0}});
  StartHarbord();
  ASSERT_EQ(Ask("local1", 256, {Registration(0x10, "srvA")}).rc, 0u);

  // Subscribed twice with the same code: one entry, and each answer carries the list.
  PeerProcess listen({std::string(QOR_STAGE_DIR) + "/bin/harborctl", "listen", "Sub", "--send",
                      "SvcMgr", "774", "--u32", "900", "--send", "SvcMgr", "774", "--u32", "900",
                      "--count", "2", "--for", "20000"});
  // listen sends both 774 requests with 900 as the notice code, then waits for two notices within
  // its --for limit before exiting.
  ASSERT_EQ(listen.ReadLine(), "listening as Sub");
  // Each reply prints three lines: the return code, the output header and the one registration
  // item, srvA.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listen.ReadLine(), "reply to 774 from SvcMgr: return code: 0 (0x00000000)");
    EXPECT_EQ(listen.ReadLine().rfind("output 0: ", 0), 0u);
    const std::string item = listen.ReadLine();
    EXPECT_NE(item.find("registration key=1011121314151617 name=srvA path=local1"),
              std::string::npos)
        << item;
  }

  // Two changes: two notices, each with the table after its change. A doubled subscription
  // would bring the first change twice instead.
  ASSERT_EQ(Ask("sysC::mgr::n", 256, {Registration(0x30, "srvC")}).rc, 0u);
  ASSERT_EQ(Ask("sysD::mgr::n", 256, {Registration(0x40, "srvD")}).rc, 0u);
  std::vector<std::string> lines;
  // ReadLine's empty result ends the loop once listen has stopped printing.
  for (std::string line = listen.ReadLine(); !line.empty(); line = listen.ReadLine()) {
    lines.push_back(line);
  }
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  // A notice is a header line plus two lines per parameter. The first, after srvC, carries srvA
  // and srvC (1 + 2*2 = 5 lines); the second, after srvD, carries three (1 + 3*2 = 7). So lines[4]
  // ends the first notice and lines[5] starts the second.
  ASSERT_EQ(lines.size(), (1u + 2 * 2) + (1u + 3 * 2)) << all;
  EXPECT_EQ(lines[0], "notice 900 from SvcMgr: 2 parameters") << all;
  EXPECT_NE(lines[4].find("name=srvC path=sysC::mgr"), std::string::npos) << all;
  EXPECT_EQ(lines[5], "notice 900 from SvcMgr: 3 parameters") << all;
  EXPECT_NE(lines[11].find("name=srvD path=sysD::mgr"), std::string::npos) << all;
  // listen exits 0 after seeing the count of notices it asked for.
  const int status = listen.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Unsubscribed, no more notices: a node that subscribes and unsubscribes answers 0 and gets
  // nothing; the listing still works with no subscriber left on the bus.
  EXPECT_EQ(Ask("Sub2", 774, {Bytes{1, 0, 0, 0}}).rc, 0u);
  // The node subscribes and then unsubscribes; the registration that follows must still answer 0
  // with no live subscriber.
  EXPECT_EQ(Ask("Sub2", 775, {Bytes{1, 0, 0, 0}}).rc, 0u);
  EXPECT_EQ(Ask("sysE::mgr::n", 256, {Registration(0x50, "srvE")}).rc, 0u);
}

// The extended listing with and without the stand-in sibling libraries beside harbord.
TEST_F(HarbordListing, ExtendedListingWithAndWithoutTheSiblingLibraries) {
  Configure({{"Alpha", 0}, {"Beta", 0}});
  // Written through QOR_CONFIG_DIR before any harbord starts; the version record and harborctl
  // must show these instead of the default.
  ASSERT_TRUE(plat::WriteRegistryU32(kVersionKey, "Version", kVersion));
  ASSERT_TRUE(plat::WriteRegistryU32(kVersionKey, "ProdVersion", kProdVersion));
  // Sent as the second parameter after an empty first one; with these four parameters the answer
  // takes the tagged form checked below.
  const Bytes extended{1, 0, 0, 0, 0, 0, 0, 0};
  // Each ASCII char goes through PackUnit as one char16_t; PackUnit writes at most
  // kMaxPackedUnitBytes bytes and returns how many. Names in the parameters and the host name
  // travel in this packed form.
  auto packed = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
      unsigned char b[kMaxPackedUnitBytes];
      out.append(reinterpret_cast<char*>(b), PackUnit(static_cast<char16_t>(c), b));
    }
    return out;
  };
  // Two request parameters built the same way: a tag, two more bytes, then packed names, each with
  // its NUL. The expected replies differ only by whether the sibling libraries are present.
  Bytes cim{0xFF, 0x03, 2, 0};
  for (const char* t : {"root/probe", "Beta", "Nope"}) {
    const std::string p = packed(t);
    cim.insert(cim.end(), p.begin(), p.end());
    cim.push_back(0);
  }
  Bytes dmi{0xFF, 0x05, 2, 0};
  for (const char* t : {"Memory", "Disk"}) {
    const std::string p = packed(t);
    dmi.insert(dmi.end(), p.begin(), p.end());
    dmi.push_back(0);
  }
  // The array is zeroed and one byte is kept back, so the name stays NUL-ended; it is cut to 15
  // characters to match the computer name in the system item and in harborctl output.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string hostName = std::string(host).substr(0, 15);
  // The expected system item: its tag, then kVersion and a 1, then the packed host and NUL, then
  // kProdVersion and 0. u32 writes each number as four bytes, low byte first.
  Bytes system{0xFF, 0x02};
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) system.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  u32(kVersion);
  u32(1);
  const std::string packedHost = packed(hostName);
  system.insert(system.end(), packedHost.begin(), packedHost.end());
  system.push_back(0);
  u32(kProdVersion);
  u32(0);

  // Each pass starts its own harbord and stops it at the end. The libraries are copied into bin
  // only in the second pass, before that harbord starts.
  for (bool withLibraries : {false, true}) {
    SCOPED_TRACE(withLibraries ? "with the libraries" : "without");
    if (withLibraries) {
      for (const char* lib : {"libwbprobe.so", "libmifprobe.so"}) {
        fs::copy_file(std::string(QOR_SIBLING_FIXTURE_DIR) + "/" + lib, root_ + "/bin/" + lib);
      }
    }
    StartHarbord();
    const Reply r = Ask("local1", 256, {Bytes{}, extended, cim, dmi});
    EXPECT_EQ(r.rc, 0u);
    // Services in walk order, then the profile items when the libraries are present, then the
    // system item and the replies to the two tagged parameters.
    std::vector<Bytes> want{Tagged(0x01FF, "Alpha"), Tagged(0x01FF, "Beta")};
    if (withLibraries) {
      for (const char* p : {"ProfileAlpha", "ProfileBeta"}) want.push_back(Tagged(0x07FF, p));
      want.push_back(Tagged(0x08FF, "ProfileGamma"));
    }
    want.push_back(system);
    want.push_back(withLibraries ? Bytes{0xFF, 0x03, 3, 0} : Bytes{0xFF, 0x03, 0, 0});
    want.push_back(withLibraries ? Bytes{0xFF, 0x05, 3, 1, 0} : Bytes{0xFF, 0x05, 0, 0, 0});
    EXPECT_EQ(r.outputs, want);

    // Normal mode carries the profile items too, before the version record.
    const Reply normal = Ask("local1", 256);
    // Three outputs without libraries (Alpha, Beta, version) and six with the three profile items,
    // which sit after the services.
    ASSERT_EQ(normal.outputs.size(), withLibraries ? 6u : 3u);
    EXPECT_EQ(RecordName(normal.outputs.back()), "$$VERSION$$");
    // Offset 177 of the version record holds the Version from the registry, not the default.
    EXPECT_EQ(plat::LoadLe32(normal.outputs.back().data() + 177), static_cast<uint32_t>(kVersion));
    if (withLibraries) EXPECT_EQ(normal.outputs[2], Tagged(0x07FF, "ProfileAlpha"));

    // harborctl list --extended prints the same readably, and as JSON.
    std::string text = "service Alpha\nservice Beta\n";
    if (withLibraries) {
      text +=
          "profile ProfileAlpha (kind 0)\nprofile ProfileBeta (kind 0)\n"
          "profile ProfileGamma (kind 1)\n";
    }
    // Compared whole, so an extra, missing or reordered line fails.
    text += "version 620000000, product version 630000000, DizEze listed: no\ncomputer " +
            hostName + "\n";
    const CtlRun list = Harborctl({"list", "--extended"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, text);
    const CtlRun json = Harborctl({"list", "--extended", "--json"});
    EXPECT_EQ(json.exitCode, 0);
    EXPECT_NE(json.out.find("\"version\": 620000000, \"prodVersion\": 630000000, "
                            "\"dizEzeListed\": false, \"computer\": \"" +
                            hostName + "\""),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"name\": \"Beta\"}"), std::string::npos) << json.out;
    // Stopped so that the next pass can start a new harbord; Wait must not report failure.
    harbord_->Kill(SIGTERM);
    EXPECT_NE(harbord_->Wait(), -1);
    harbord_.reset();
  }
}

}  // namespace
