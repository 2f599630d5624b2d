// The platform layer between real processes: posts to another process's threads and
// windows, the quit as SIGTERM and from SIGTERM, the named lock after SIGKILL, separate
// runtime directories, atoms, and the rebuilt command line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "platform/atoms.h"
#include "platform/message_queue.h"
#include "platform/named_mutex.h"
#include "platform/window.h"
#include "testsupport/fresh_runtime_dir.h"
#include "testsupport/peer_process.h"

namespace {

using testing_support::PeerProcess;

// Created once at static initialization. The endpoint tests expect a peer's socket at kRuntime +
// "/proc/" + pid, so peers must use this same directory.
const std::string kRuntime = testing_support::FreshRuntimeDir();
// This is the helper program that every CrossProcess test starts. Its first argument picks a mode
// (threads, find, lock, atoms, atexit, cmdline), and it reports to the test one line at a time on
// standard output.
const std::string kPeer = std::string(QOR_TEST_BIN_DIR) + "/plat_peer";

// This is what a peer in threads mode announces first: its worker thread's id and the window it
// published. A zero means the value was never read.
struct Ready {
  plat::ThreadId worker = 0;
  plat::WindowHandle window = 0;
};

// Reads a "ready <worker> <window>" line. On a malformed line the word check fails and the numbers
// stay zero, which the callers' nonzero checks then catch.
Ready ParseReady(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  Ready ready;
  in >> word >> ready.worker >> ready.window;
  EXPECT_EQ(word, "ready") << line;
  return ready;
}

// The expected lines show that the peer echoes the message number in decimal. So kMsgUser prints
// as 1024 and kMsgApp as 32768.
TEST(CrossProcess, PostsReachTheRightThreadAndAPublishedWindow) {
  PeerProcess peer({kPeer, "threads", "Peer Title"});
  Ready ready = ParseReady(peer.ReadLine());
  ASSERT_NE(ready.worker, 0u);
  // The worker has an id of its own, distinct from the process id that addresses the main thread.
  ASSERT_NE(ready.worker, static_cast<plat::ThreadId>(peer.pid()));
  // A window handle carries its owner's pid in its upper 32 bits.
  ASSERT_EQ(ready.window >> 32, static_cast<uint64_t>(peer.pid()));

  ASSERT_TRUE(plat::PostThreadMessage(ready.worker, plat::kMsgUser, 11, 0));
  EXPECT_EQ(peer.ReadLine(), "worker 1024 11");
  // kMsgUser + 1 arrives as 1025, so the number is passed through unchanged and to the main thread
  // rather than the worker.
  ASSERT_TRUE(plat::PostThreadMessage(peer.pid(), plat::kMsgUser + 1, 22, 0));
  EXPECT_EQ(peer.ReadLine(), "main 1025 22");

  EXPECT_EQ(plat::FindWindow("PeerClass", "Peer Title"), ready.window);
  // A null title matches any title of that class.
  EXPECT_EQ(plat::FindWindow("PeerClass", nullptr), ready.window);
  // The lparam -4 comes back as -4, so a negative signed value survives the trip between
  // processes.
  ASSERT_TRUE(plat::PostMessage(ready.window, plat::kMsgApp, 33, -4));
  EXPECT_EQ(peer.ReadLine(), "window 32768 33 -4");

  // The quit's wparam 9 becomes both the peer's printed quit code and its exit status.
  ASSERT_TRUE(plat::PostThreadMessage(peer.pid(), plat::kMsgQuit, 9, 0));
  EXPECT_EQ(peer.ReadLine(), "quit 9");
  int status = peer.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);

  // Gone with its process: no stale window, and posts to it fail.
  EXPECT_EQ(plat::FindWindow("PeerClass", "Peer Title"), 0u);
  // After the owner exits, both the window handle and the worker id are dead, and posts to them
  // return false.
  EXPECT_FALSE(plat::PostMessage(ready.window, plat::kMsgApp, 0, 0));
  EXPECT_FALSE(plat::PostThreadMessage(ready.worker, plat::kMsgUser, 0, 0));
}

// Each signal gets a fresh peer. The signal arrives as a quit with wparam 0, so the peer prints
// "quit 0" and exits normally with code 0 instead of dying of the signal.
TEST(CrossProcess, SigtermAndSigintBecomeTheQuitMessage) {
  for (int signal : {SIGTERM, SIGINT}) {
    PeerProcess peer({kPeer, "threads", "signalled"});
    // The signal is sent only after the peer has announced that it is running.
    ParseReady(peer.ReadLine());
    peer.Kill(signal);
    EXPECT_EQ(peer.ReadLine(), "quit 0") << signal;
    int status = peer.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(CrossProcess, ExitHandlersStillHaveTheMainThreadsQueue) {
  PeerProcess peer({kPeer, "atexit"});
  EXPECT_EQ(peer.ReadLine(), "exiting");
  EXPECT_EQ(peer.ReadLine(), "atexit ok");
  // Wait() is compared with 0 as a whole status, which means a normal exit with code 0.
  EXPECT_EQ(peer.Wait(), 0);
}

// /bin/sleep has no endpoint of its own, so posting the quit to its pid ends it with SIGTERM, and
// it dies signalled rather than exiting.
TEST(CrossProcess, QuitToAForeignProgramEndsIt) {
  PeerProcess sleeper({"/bin/sleep", "100"});
  ASSERT_GT(sleeper.pid(), 0);
  ASSERT_TRUE(plat::PostThreadMessage(sleeper.pid(), plat::kMsgQuit, 0, 0));
  int status = sleeper.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Other messages are not turned into signals.
  PeerProcess other({"/bin/sleep", "100"});
  // Any other message to such a program returns false and sends nothing.
  EXPECT_FALSE(plat::PostThreadMessage(other.pid(), plat::kMsgUser, 0, 0));
  // The test treats -1 from Wait(50) as the program still running after 50 ms.
  EXPECT_EQ(other.Wait(50), -1) << "a non-quit post must leave the program running";
}

// Datagrams sent straight to a process endpoint, as a careless or hostile program would.
void SendDatagram(const std::string& path, const std::string& bytes) {
  // The socket is never bound, so the receiver sees an anonymous sender.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path plus the terminating zero left by the zeroed address must fit in sun_path, hence the
  // strict comparison.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size());
  sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
}

// Sends a datagram that carries a descriptor, which the receiver must not keep.
void SendDescriptor(const std::string& path, size_t size) {
  // Builds one datagram with size bytes of 0x01 as payload and a single SCM_RIGHTS control message
  // carrying one descriptor.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  std::string bytes(size, '\x01');
  iovec iov{bytes.data(), bytes.size()};
  // CMSG_SPACE leaves room for one int plus the padding the control-message macros expect, and
  // alignas makes the buffer valid to read as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_name = &address;
  header.msg_namelen = sizeof address;
  header.msg_iov = &iov;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&header);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  // The receiver gets its own new duplicate of descriptor 0. If that duplicate is kept,
  // OpenDescriptors counts it.
  int passed = 0;  // standard input
  memcpy(CMSG_DATA(c), &passed, sizeof passed);
  sendmsg(fd, &header, 0);
  close(fd);
}

// Counts the entries of /proc/<pid>/fd, one per open descriptor of that process. The loop only
// counts, so the entry itself goes unused.
size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

TEST(CrossProcess, AnEndpointIgnoresMalformedDatagramsAndKeepsWorking) {
  PeerProcess peer({kPeer, "threads", "robust"});
  ParseReady(peer.ReadLine());
  const std::string endpoint = kRuntime + "/proc/" + std::to_string(peer.pid());
  // Sizes include 0, 39, 40, 41 and one near the datagram maximum.
  for (size_t size : {0, 1, 39, 40, 41, 4096, 65000}) {
    SendDatagram(endpoint, std::string(size, '\x5a'));
  }
  // The count is taken after the plain junk and before the descriptor datagrams, so only
  // descriptors kept from SendDescriptor can change it.
  const size_t descriptors = OpenDescriptors(peer.pid());
  for (size_t size : {1, 40, 40, 40, 200}) SendDescriptor(endpoint, size);
  ASSERT_TRUE(plat::PostThreadMessage(peer.pid(), plat::kMsgUser, 5, 0));
  // Datagrams on one socket arrive in order. So once this post is read, every earlier datagram has
  // been handled, which makes the descriptor count on the next line meaningful.
  EXPECT_EQ(peer.ReadLine(), "main 1024 5") << "junk came through, or the endpoint died";
  EXPECT_EQ(OpenDescriptors(peer.pid()), descriptors) << "passed descriptors were kept";
  ASSERT_TRUE(plat::PostThreadMessage(peer.pid(), plat::kMsgQuit, 0, 0));
  EXPECT_EQ(peer.ReadLine(), "quit 0");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(CrossProcess, PostsToAStoppedProcessFailInTimeInsteadOfHanging) {
  PeerProcess peer({kPeer, "threads", "stopped"});
  ParseReady(peer.ReadLine());
  // SIGSTOP freezes the peer, so its endpoint's queue fills up.
  peer.Kill(SIGSTOP);
  // Its endpoint fills up; then a post gives up after a bounded wait.
  int posted = 0;
  // Each post carries its index as wparam, so after SIGCONT the peer must print 0, 1, 2 and so on
  // in order. The 100000 cap stops the loop if posts never fail.
  while (posted < 100000 && plat::PostThreadMessage(peer.pid(), plat::kMsgUser, posted, 0)) {
    ++posted;
  }
  EXPECT_LT(posted, 100000) << "posts never failed";
  peer.Kill(SIGCONT);
  // Only the posts that returned true are expected, each exactly once and in order.
  for (int i = 0; i < posted; ++i) {
    ASSERT_EQ(peer.ReadLine(), "main 1024 " + std::to_string(i)) << "a post was lost";
  }
  ASSERT_TRUE(plat::PostThreadMessage(peer.pid(), plat::kMsgQuit, 0, 0));
  EXPECT_EQ(peer.ReadLine(), "quit 0");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST(CrossProcess, AnEndpointLeftByAnEndedProcessCountsAsAbsent) {
  // A socket file under the pid of a program that is not ours, as when an ended process's
  // pid is reused: the quit must still reach the program as SIGTERM.
  PeerProcess sleeper({"/bin/sleep", "100"});
  // A socket is bound at the path that the sleeper's pid would use and then closed. Closing does
  // not remove the file, so the path exists with no reader behind it.
  const std::string endpoint = kRuntime + "/proc/" + std::to_string(sleeper.pid());
  ASSERT_TRUE(std::filesystem::create_directories(kRuntime + "/proc") ||
              std::filesystem::is_directory(kRuntime + "/proc"));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, endpoint.c_str(), endpoint.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  ASSERT_TRUE(std::filesystem::exists(endpoint));
  // The post must treat the socket with no reader as no endpoint and fall back to SIGTERM.
  ASSERT_TRUE(plat::PostThreadMessage(sleeper.pid(), plat::kMsgQuit, 0, 0));
  int status = sleeper.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(CrossProcess, AWindowPublishedTwiceStaysFindableWhileEitherLives) {
  // A procedure that handles nothing, since these windows are only published and looked up.
  auto proc = [](plat::WindowHandle, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; };
  plat::WindowHandle first = plat::CreateWindow("Twice", "same", proc, nullptr);
  plat::WindowHandle second = plat::CreateWindow("Twice", "same", proc, nullptr);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(plat::DestroyWindow(second));
  {
    // In find mode the peer prints the handle it found in decimal, or 0 when there is none.
    PeerProcess find({kPeer, "find", "Twice", "same"});
    EXPECT_EQ(find.ReadLine(), std::to_string(first));
  }
  ASSERT_TRUE(plat::DestroyWindow(first));
  PeerProcess find({kPeer, "find", "Twice", "same"});
  EXPECT_EQ(find.ReadLine(), "0");
}

TEST(CrossProcess, NamedLockIsFreeAgainAfterItsHolderIsKilled) {
  PeerProcess holder({kPeer, "lock", "KEDRA_SVCMGR"});
  ASSERT_EQ(holder.ReadLine(), "held");
  bool existed = false;
  // A peer already holds the name, so Create succeeds here but reports that the name existed.
  auto mine = plat::NamedMutex::Create("KEDRA_SVCMGR", &existed);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(existed);
  // Drops this process's handle, so that after the kill no live process holds the name.
  mine.reset();
  holder.Kill(SIGKILL);
  holder.Wait();
  mine = plat::NamedMutex::Create("KEDRA_SVCMGR", &existed);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(existed);
  // The new peer sees the name as taken, because this process holds it again.
  PeerProcess second({kPeer, "lock", "KEDRA_SVCMGR"});
  EXPECT_EQ(second.ReadLine(), "existed");
}

TEST(CrossProcess, TwoRuntimeDirectoriesNeverSeeEachOthersObjects) {
  const std::string other = testing_support::MakeTempDir();
  ASSERT_FALSE(other.empty());
  // Peers given this environment entry use the other directory; the peers started without it must
  // still see the objects in kRuntime.
  const std::string otherEnv = "QOR_RUNTIME_DIR=" + other;
  {
    PeerProcess here({kPeer, "lock", "instance"});
    PeerProcess there({kPeer, "lock", "instance"}, {otherEnv});
    EXPECT_EQ(here.ReadLine(), "held");
    EXPECT_EQ(there.ReadLine(), "held");

    PeerProcess windowed({kPeer, "threads", "only here"});
    Ready ready = ParseReady(windowed.ReadLine());
    PeerProcess findHere({kPeer, "find", "PeerClass", "only here"});
    EXPECT_EQ(findHere.ReadLine(), std::to_string(ready.window));
    PeerProcess findThere({kPeer, "find", "PeerClass", "only here"}, {otherEnv});
    EXPECT_EQ(findThere.ReadLine(), "0");

    // The expected names show the peer numbers its atoms from 0, so count 1 adds "theirs0" under
    // the other directory.
    PeerProcess atomsThere({kPeer, "atoms", "theirs", "1"}, {otherEnv});
    EXPECT_NE(atomsThere.ReadLine(), "");
    EXPECT_EQ(atomsThere.Wait(), 0);
    // GlobalFindAtom returns 0 for a name that is not in this directory's table.
    EXPECT_EQ(plat::GlobalFindAtom("theirs0"), 0);
  }
  // Removal errors are ignored, so a failed cleanup does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(other, ignored);
}

TEST(CrossProcess, AtomsAddedAtOnceByTwoProcessesAreConsistent) {
  const int kCount = 150;
  // Each peer prints 2*kCount name-and-atom lines, yet only 3*kCount distinct names are expected
  // in all. So kCount names, "shared0" among them, are added by both: 150 + 150 + 150 = 450.
  PeerProcess a({kPeer, "atoms", "a", std::to_string(kCount)});
  PeerProcess b({kPeer, "atoms", "b", std::to_string(kCount)});
  std::map<std::string, int> atomOf;
  std::map<int, std::string> nameOf;
  for (PeerProcess* peer : {&a, &b}) {
    for (int i = 0; i < 2 * kCount; ++i) {
      std::istringstream line(peer->ReadLine());
      std::string name;
      int atom = 0;
      ASSERT_TRUE(line >> name >> atom);
      ASSERT_GE(atom, 0xC000) << name;
      // emplace keeps the first value it stored. So a name given two atoms, or an atom given two
      // names, shows up as a stored value that differs.
      auto [it, added] = atomOf.emplace(name, atom);
      EXPECT_EQ(it->second, atom) << name << " got two atoms";
      auto [jt, fresh] = nameOf.emplace(atom, name);
      EXPECT_EQ(jt->second, name) << "atom " << atom << " given to two names";
    }
  }
  EXPECT_EQ(atomOf.size(), static_cast<size_t>(3 * kCount));
  for (const auto& [name, atom] : atomOf) {
    std::string stored;
    // The atoms the peers added are readable from this process too, name and number alike.
    ASSERT_TRUE(plat::GlobalGetAtomName(static_cast<uint16_t>(atom), &stored));
    EXPECT_EQ(stored, name);
    EXPECT_EQ(plat::GlobalFindAtom(name.c_str()), atom);
  }
  // "shared0" was added by both: two references.
  uint16_t shared = plat::GlobalFindAtom("shared0");
  // Each delete drops one reference. After the first, the atom is still found, even as "SHARED0",
  // so lookup ignores case. The second delete removes it.
  EXPECT_TRUE(plat::GlobalDeleteAtom(shared));
  EXPECT_EQ(plat::GlobalFindAtom("SHARED0"), shared);
  EXPECT_TRUE(plat::GlobalDeleteAtom(shared));
  EXPECT_EQ(plat::GlobalFindAtom("shared0"), 0);
}

TEST(CrossProcess, CommandLineIsRebuiltWithQuotingThatSplitsBack) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Arguments with a space, and empty ones, are quoted, and an inner quote is doubled. Trailing
  // backslashes stay bare when no quoting is needed. After a leading / or @ the quote opens past
  // the prefix: "/NDP:/srv/my state/" becomes /"NDP:/srv/my state/".
  const Case cases[] = {
      {{"cmdline"}, "cmdline"},
      {{"cmdline", "two words", ""}, "cmdline \"two words\" \"\""},
      {{"cmdline", "say \"hi\""}, "cmdline \"say \"\"hi\"\"\""},
      {{"cmdline", "C:\\dir\\", "a\\b"}, "cmdline C:\\dir\\ a\\b"},
      {{"cmdline", "C:\\my dir\\"}, "cmdline \"C:\\my dir\\\""},
      {{"cmdline", "/XCL:49152", "@resp.txt"}, "cmdline /XCL:49152 @resp.txt"},
      {{"cmdline", "/NDP:/srv/my state/", "@/a b/args"},
       "cmdline /\"NDP:/srv/my state/\" @\"/a b/args\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kPeer};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    PeerProcess peer(argv);
    // kPeer is expected unquoted, which holds only while the binary directory's path contains no
    // space.
    EXPECT_EQ(peer.ReadLine(), kPeer + " " + c.expected);
  }
}

}  // namespace
