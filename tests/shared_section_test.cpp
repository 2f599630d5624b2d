// Named shared sections between real processes: the second user waits for the creator's image,
// a creator that dies while filling is noticed, and the last user takes the name with it.
#include "platform/shared_section.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "testsupport/fresh_runtime_dir.h"

namespace {

const std::string& kRuntime = testing_support::FreshRuntimeDir();

constexpr size_t kSize = 3 * 4096 + 100;

// Starts body in a child process, which exits with what body returns.
template <typename Body>
pid_t Spawn(Body body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  return child;
}

// The child's exit code; -1 when it did not exit normally (a fault, a signal).
int Wait(pid_t child) {
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Body>
int InChild(Body body) {
  return Wait(Spawn(body));
}

bool SectionNameExists(const std::string& name) {
  int fd = shm_open(plat::SharedSectionSystemName(name).c_str(), O_RDONLY, 0);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(SharedSection, OpenerSeesOnlyTheFinishedImage) {
  ASSERT_FALSE(kRuntime.empty());
  const std::string name = "Section.Finished";
  auto creator = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(creator);
  ASSERT_EQ(plat::SharedSection::Origin::kCreated, creator->origin());
  ASSERT_TRUE(creator->Commit(kSize, true));
  std::memset(creator->data(), 'a', kSize / 2);  // half filled so far

  int opened[2];
  ASSERT_EQ(0, pipe(opened));
  pid_t child = Spawn([&] {
    auto section = plat::SharedSection::CreateOrOpen(name, kSize);
    if (!section || section->origin() != plat::SharedSection::Origin::kOpened) return 10;
    if (section->WaitPublished(50)) return 11;  // not published yet: must not say ready
    char c = 1;
    if (write(opened[1], &c, 1) != 1) return 12;
    if (!section->WaitPublished(30000)) return 13;
    if (!section->Commit(kSize, false)) return 14;
    for (size_t i = 0; i < kSize; ++i) {
      if (section->data()[i] != (i < kSize / 2 ? 'a' : 'b')) return 15;
    }
    return 0;
  });
  char c;
  ASSERT_EQ(1, read(opened[0], &c, 1));  // the child has opened and looked once
  std::memset(creator->data() + kSize / 2, 'b', kSize - kSize / 2);
  creator->Publish(true);
  EXPECT_EQ(0, Wait(child));
  for (int fd : opened) close(fd);

  // The section outlives neither of its users.
  EXPECT_TRUE(SectionNameExists(name));
  creator.reset();
  EXPECT_FALSE(SectionNameExists(name));
}

TEST(SharedSection, CreatorThatDiesWhileFillingIsNoticed) {
  const std::string name = "Section.Abandoned";
  int code = InChild([&] {
    auto section = plat::SharedSection::CreateOrOpen(name, kSize);
    if (!section || section->origin() != plat::SharedSection::Origin::kCreated) return 10;
    if (!section->Commit(100, true)) return 11;
    std::memset(section->data(), 'x', 100);
    _exit(0);  // dies without a word and without cleaning up
  });
  ASSERT_EQ(0, code);
  ASSERT_TRUE(SectionNameExists(name));
  auto opener = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(opener);
  EXPECT_EQ(plat::SharedSection::Origin::kOpened, opener->origin());
  // Within the generous time-out, the dead creator is found well before it ends.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(opener->WaitPublished(60000));
  EXPECT_EQ(EOWNERDEAD, errno);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  opener.reset();
  // The next user builds a fresh one.
  auto fresh = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(plat::SharedSection::Origin::kCreated, fresh->origin());
}

TEST(SharedSection, AbandonedByItsCreatorOnPurpose) {
  const std::string name = "Section.GivenUp";
  auto creator = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(creator);
  auto opener = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(opener);
  creator->Publish(false);
  EXPECT_FALSE(opener->WaitPublished(60000));
  EXPECT_EQ(ECANCELED, errno);
  EXPECT_FALSE(SectionNameExists(name));  // gone by name at once, for the next try
}

TEST(SharedSection, RefusesOtherSizesAndOverlongCommits) {
  const std::string name = "Section.Sizes";
  auto section = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(section);
  EXPECT_EQ(nullptr, plat::SharedSection::CreateOrOpen(name, kSize * 2));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(section->Commit(kSize + 1, true));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_FALSE(section->WaitPublished(20));  // nobody publishes: the wait runs out
  EXPECT_EQ(ETIMEDOUT, errno);
  EXPECT_TRUE(section->Commit(0, true));
  EXPECT_TRUE(section->Commit(10, true));
  section->data()[0] = 1;
  EXPECT_EQ(nullptr, plat::SharedSection::CreateOrOpen(name, 0));
}

TEST(SharedSection, UncommittedMemoryIsNotAccessible) {
  const std::string name = "Section.Reserved";
  auto section = plat::SharedSection::CreateOrOpen(name, kSize);
  ASSERT_TRUE(section);
  ASSERT_TRUE(section->Commit(1, false));
  EXPECT_EQ(0, section->data()[0]);  // committed read-only: readable
  // The child touches memory beyond what was committed and must die of it.
  int code = InChild([&] {
    volatile uint8_t* p = section->data() + 2 * 4096;
    return static_cast<int>(*p);
  });
  EXPECT_NE(0, code);
  code = InChild([&] {
    section->data()[0] = 1;  // read-only commit: writing faults
    return 0;
  });
  EXPECT_NE(0, code);
}

TEST(SharedSection, NamesArePrivateToTheRuntime) {
  std::string a = plat::SharedSectionSystemName("QORCP1252.UNI");
  EXPECT_EQ('/', a[0]);
  EXPECT_EQ(std::string::npos, a.find('/', 1));
  EXPECT_NE(std::string::npos, a.find("QORCP1252"));
  EXPECT_NE(a, plat::SharedSectionSystemName("QORCP1252.UNI/"));
  EXPECT_LT(plat::SharedSectionSystemName(std::string(1000, 'n')).size(), 255u);
}

}  // namespace
