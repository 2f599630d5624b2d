// "harborctl bag" as an operator runs it: the staged program on real files, with and without
// the mirroring switch of its working directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Result {
  int code;
  std::string out;  // standard output, then standard error
};

class HarborctlBag : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/harborctl_bag_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/data");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs harborctl inside <root>/bin with the arguments and, when given, standard input.
  Result Run(const std::string& args, const std::string* input = nullptr) {
    std::string command = "cd " + root_ + "/bin && QOR_RUNTIME_DIR=" + root_ + "/run " +
                          QOR_STAGE_DIR + "/bin/harborctl " + args;
    if (input) {
      std::ofstream(root_ + "/stdin", std::ios::binary) << *input;
      command += " < " + root_ + "/stdin";
    } else {
      command += " < /dev/null";
    }
    command += " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, ""};
    Result r{-1, ""};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    const int status = pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  std::string File(const std::string& name) const { return root_ + "/bin/" + name; }
  void FlipByte(const std::string& name, size_t offset) {
    std::fstream f(File(name), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    const char c = static_cast<char>(f.get() ^ 0x20);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(c);
  }

  std::string root_;
};

TEST_F(HarborctlBag, PutGetVerifyAndDamage) {
  EXPECT_EQ(Run("bag put F 6 --text hi").code, 0);
  EXPECT_EQ(fs::file_size(File("F")), 506u);  // fresh 504-byte file + the record
  EXPECT_EQ(Run("bag verify F").code, 0);
  EXPECT_EQ(Run("bag get F 6").out, "hi");
  FlipByte("F", 505);  // the record's data follows the first directory block
  const Result get = Run("bag get F 6");
  EXPECT_EQ(get.code, 1);
  EXPECT_NE(get.out.find("checksum"), std::string::npos) << get.out;
  const Result verify = Run("bag verify F");
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.out.find("key 6): data checksum mismatch"), std::string::npos) << verify.out;
  const Result dump = Run("bag dump F");
  EXPECT_EQ(dump.code, 0);
  EXPECT_NE(dump.out.find("record key 6 (0x00000006) offset 504 length 2 seq 0 data BAD"),
            std::string::npos)
      << dump.out;
}

TEST_F(HarborctlBag, BinaryRecordsKeysAndListing) {
  const std::string bytes("a\0b\xff\n", 5);
  EXPECT_EQ(Run("bag put S 0x10", &bytes).code, 0);
  EXPECT_EQ(Run("bag get S 16").out, bytes);
  EXPECT_EQ(Run("bag put S 4294967294 --text top").code, 0);
  EXPECT_EQ(Run("bag list S").out, "16\t0x00000010\t5 bytes\n4294967294\t0xFFFFFFFE\t3 bytes\n");
  EXPECT_EQ(Run("bag delete S 16").code, 0);
  EXPECT_EQ(Run("bag delete S 16").code, 1);
  EXPECT_EQ(Run("bag get S 16").code, 1);
  EXPECT_EQ(Run("bag list S").out, "4294967294\t0xFFFFFFFE\t3 bytes\n");
}

TEST_F(HarborctlBag, StoresGetTheirOwnMagic) {
  EXPECT_EQ(Run("bag put netdrvr.ini 1 --text x").code, 0);
  EXPECT_NE(Run("bag dump netdrvr.ini").out.find("magic 0x43261844"), std::string::npos);
  EXPECT_EQ(Run("bag put other 1 --text x --magic 0xABCD --entries 3").code, 0);
  const std::string dump = Run("bag dump other").out;
  EXPECT_NE(dump.find("magic 0x0000ABCD marker 0xFE348912 entries 3"), std::string::npos) << dump;
  // An existing file keeps its own magic.
  EXPECT_EQ(Run("bag put other 2 --text y").code, 0);
  EXPECT_EQ(Run("bag verify other").code, 0);
}

TEST_F(HarborctlBag, LookingNeverCreatesAndBadArgumentsAreRefused) {
  for (const char* command : {"list", "dump", "verify", "get"}) {
    const std::string args =
        std::string("bag ") + command + " missing" + (std::string(command) == "get" ? " 1" : "");
    const Result r = Run(args);
    EXPECT_EQ(r.code, 1) << args;
    EXPECT_NE(r.out.find("no such file"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(File("missing"))) << args;
  }
  const struct {
    const char* args;
    const char* says;
  } bad[] = {
      {"bag get F", "takes FILE KEY"},         {"bag put F 0xFFFFFFFF --text x", "bad key"},
      {"bag put F 12abc --text x", "bad key"}, {"bag put F -1 --text x", "bad key"},
      {"bag frob F", "unknown bag command"},   {"bag list F --wat", "unknown option"},
      {"bag list F --base", "needs a value"},  {"bag put F 1 --entries 0", "bad entry count"},
      {"bag list F --text x", "for put only"},
  };
  for (const auto& b : bad) {
    const Result r = Run(b.args);
    EXPECT_EQ(r.code, 2) << b.args;
    EXPECT_NE(r.out.find(b.says), std::string::npos) << b.args << ": " << r.out;
    EXPECT_FALSE(fs::exists(File("F"))) << b.args;
  }
}

// A store whose file is gone is still there in its mirror: readers and writers find it.
TEST_F(HarborctlBag, StoreWithoutItsPrimaryFileIsFoundThroughItsMirror) {
  std::ofstream(root_ + "/data/QORServer.prop") << "HA.enabled=true\n";
  ASSERT_EQ(Run("bag put F 1 --text kept").code, 0);
  fs::remove(File("F"));
  EXPECT_EQ(Run("bag get F 1").out, "kept");
  fs::remove(File("F"));
  EXPECT_EQ(Run("bag list F").code, 0);
  fs::remove(File("F"));
  EXPECT_EQ(Run("bag delete F 1").code, 0);
  EXPECT_NE(Run("bag get F 1").code, 0);
}

// An older-format file is converted on first use; what get prints is the record alone.
TEST_F(HarborctlBag, OlderFormatFileGivesTheRecordAlone) {
  auto le = [](std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  std::string old;
  le(old, 0x43261844);  // the magic of netdrvr.ini
  le(old, 0xFE348911);
  le(old, 1);   // one entry per block
  le(old, 16);  // first block
  le(old, 0);   // next
  le(old, 5);   // key
  le(old, 32);  // data offset
  le(old, 3);   // data length
  old += "old";
  std::ofstream(File("netdrvr.ini"), std::ios::binary) << old;
  // Standard output alone, into a file; the conversion's report goes to standard error.
  const std::string command = "cd " + root_ + "/bin && QOR_RUNTIME_DIR=" + root_ + "/run " +
                              QOR_STAGE_DIR + "/bin/harborctl bag get netdrvr.ini 5" +
                              " > record.out 2> report.err < /dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(File("record.out"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

// A reader is served from the good copy and changes nothing; the next writer repairs.
TEST_F(HarborctlBag, MirroredStoreIsReadPastDamageAndRepairedByAWriter) {
  std::ofstream(root_ + "/data/QORServer.prop") << "HA.enabled=true\n";
  EXPECT_EQ(Run("bag put F 1 --text a").code, 0);
  EXPECT_TRUE(fs::exists(File("F.ha")));
  EXPECT_EQ(Run("bag verify F").code, 0);
  FlipByte("F", 504);
  const Result damaged = Run("bag verify F");
  EXPECT_EQ(damaged.code, 1);
  EXPECT_NE(damaged.out.find("F: damaged"), std::string::npos) << damaged.out;
  EXPECT_EQ(damaged.out.find("F.ha: damaged"), std::string::npos) << damaged.out;
  const auto before = fs::last_write_time(File("F"));
  EXPECT_EQ(Run("bag get F 1").out, "a");
  EXPECT_EQ(Run("bag verify F").code, 1);
  EXPECT_EQ(fs::last_write_time(File("F")), before);
  EXPECT_EQ(Run("bag put F 2 --text b").code, 0);
  EXPECT_EQ(Run("bag verify F").code, 0);
  EXPECT_EQ(Run("bag get F 1").out, "a");
}

}  // namespace

namespace {

// Writers and a reader in separate processes on one mirrored store: a copy that another
// process holds is never taken for damage, and the last acknowledged value of every key is
// what is read at the end. Runs for a few seconds; QOR_TORTURE_SECONDS sets how long.
TEST_F(HarborctlBag, ConcurrentWritersAndReaderLoseNothing) {
  std::ofstream(root_ + "/data/QORServer.prop") << "HA.enabled=true\n";
  ASSERT_EQ(Run("bag put s.bag 1 --text 0").code, 0);
  const int seconds =
      std::getenv("QOR_TORTURE_SECONDS") ? std::atoi(std::getenv("QOR_TORTURE_SECONDS")) : 4;
  const std::string ctl =
      std::string("QOR_RUNTIME_DIR=") + root_ + "/run " + QOR_STAGE_DIR + "/bin/harborctl bag";
  std::string script =
      "cd " + root_ + "/bin && end=$(( $(date +%s) + " + std::to_string(seconds) + " )); ";
  for (int key = 1; key <= 3; ++key) {
    const std::string k = std::to_string(key);
    script += "( i=0; while [ $(date +%s) -lt $end ]; do i=$((i+1)); if " + ctl + " put s.bag " +
              k + " --text v" + k + "-$i >/dev/null 2>&1; then echo v" + k + "-$i > ack." + k +
              "; fi; done ) & ";
  }
  script +=
      "( while [ $(date +%s) -lt $end ]; do " + ctl + " get s.bag 1 >/dev/null 2>&1; done ) & wait";
  ASSERT_EQ(std::system(script.c_str()), 0);
  for (const auto& entry : fs::directory_iterator(root_ + "/bin")) {
    EXPECT_EQ(entry.path().string().find(".corrupt"), std::string::npos) << entry.path();
  }
  for (int key = 1; key <= 3; ++key) {
    std::ifstream ack(File("ack." + std::to_string(key)));
    std::string acknowledged;
    ASSERT_TRUE(std::getline(ack, acknowledged)) << "no put of key " << key << " succeeded";
    EXPECT_EQ(Run("bag get s.bag " + std::to_string(key)).out, acknowledged) << key;
  }
  EXPECT_EQ(Run("bag verify s.bag").code, 0);
}

}  // namespace
